/*
 * Builds short display texts: counted nouns and the last component of a slash-separated path.
 */
#include "domain/tool/support/text_util.hpp"



namespace velmora::text {

std::string plural(long long n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string file_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Trailing slashes go first, so "a/b/" gives "b"; a path with no slash is returned whole.
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace velmora::text
