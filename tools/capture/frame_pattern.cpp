// Reading a frame pattern and naming a sequence's files by it.
#include "tools/capture/frame_pattern.h"

#include <cctype>

namespace {

// The last name of a path: what a folder listing shows.
std::string LastName(const std::string& path) {
  // Returns the whole path when it has no slash: "a-" stays "a-", "shots/a-" gives "a-".
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Takes the first %, refuses a second, then reads the digits after it as the width;
// "frames/%05d.png" gives Before "frames/", After ".png", Digits 5, while "%5d", "%00d" and
// "%012d" are refused.
bool TFramePattern::Parse(const std::string& name, TFramePattern& pattern) {
  const size_t at = name.find('%');
  if (at == std::string::npos || name.find('%', at + 1) != std::string::npos) return false;
  // A slash after the % would put the number in a folder's name, not the file's.
  if (name.find('/', at) != std::string::npos) return false;
  size_t end = at + 1;
  while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
  const std::string width = name.substr(at + 1, end - at - 1);
  if (end >= name.size() || name[end] != 'd') return false;
  if (!width.empty() && (width.size() < 2 || width[0] != '0' || width.size() > 2 || width[1] == '0')) return false;
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0 || end + 1 > name.size() - 4) return false;
  pattern.Before = name.substr(0, at);
  pattern.After = name.substr(end + 1);
  pattern.Digits = width.empty() ? 0 : width[1] - '0';
  return true;
}

std::string TFramePattern::Name(int64_t frame) const {
  std::string number = std::to_string(frame);
  // Pads up to Digits and never cuts: with Digits 5, frame 42 gives "00042" and frame 123456 keeps
  // six digits.
  if (static_cast<int>(number.size()) < Digits) number.insert(0, static_cast<size_t>(Digits) - number.size(), '0');
  return Before + number + After;
}

bool TFramePattern::Fits(const std::string& fileName, std::string& digits) const {
  const std::string lead = LastName(Before);
  // Compares with Before's last name, since fileName comes from a folder listing, and needs at
  // least one character between lead and After, so "a-.png" does not fit.
  if (fileName.size() <= lead.size() + After.size() || fileName.compare(0, lead.size(), lead) != 0 ||
      fileName.compare(fileName.size() - After.size(), After.size(), After) != 0)
    return false;
  digits = fileName.substr(lead.size(), fileName.size() - lead.size() - After.size());
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

std::string TFramePattern::SoundtrackPath() const {
  const size_t slash = Before.rfind('/');
  std::string stem = LastName(Before);
  while (!stem.empty() && std::string("-_. ").find(stem.back()) != std::string::npos) stem.pop_back();
  return (slash == std::string::npos ? "" : Before.substr(0, slash + 1)) + (stem.empty() ? "soundtrack" : stem) +
         ".flac";
}
