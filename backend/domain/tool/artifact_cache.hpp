// The artifacts a generation keeps: identifier -> the newest content, kind, title and language.
// The generation job owns one; the agent loop refills it from the stored artifact parts.
#pragma once
#include <map>
#include <string>

namespace velmora {

struct ArtifactEntry {
  std::string content;
  std::string type;
  std::string title;
  std::string language;  // empty: none
};

using ArtifactCache = std::map<std::string, ArtifactEntry>;

}  // namespace velmora
