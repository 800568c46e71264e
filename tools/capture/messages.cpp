// Every line the tool writes on standard error begins with its name.
#include "tools/capture/messages.h"

#include <cstdio>

std::string ToolLine(const std::string& words) { return "zembrane-capture: " + words + "\n"; }

void Say(const std::string& words) { std::fputs(ToolLine(words).c_str(), stderr); }

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}
