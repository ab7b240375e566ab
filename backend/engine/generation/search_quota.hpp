// The daily quota of web searches: a count per UTC day, lifted for the rest of the day once a
// search was charged to the account's credits. Used on the event loop only.
#pragma once
#include <string>

namespace velmora::generation {

class SearchQuota {
 public:
  // True when today's free searches (`daily_limit`) are used up and no search was charged.
  bool withheld(int daily_limit);
  // One search more; `charged` when the account paid for it.
  void count(bool charged);

 private:
  void roll();

  std::string date_;
  int count_ = 0;
  bool credits_mode_ = false;
};

}  // namespace velmora::generation
