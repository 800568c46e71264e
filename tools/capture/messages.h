// The tool's lines on standard error, each under its name, and the exit
// statuses they end with.
#pragma once

#include <string>

constexpr int FailureStatus = 1;
constexpr int UsageStatus = 2;

// "zembrane-capture: words", a line.
std::string ToolLine(const std::string& words);
// Writes that line to standard error.
void Say(const std::string& words);
// A number with this many decimals: "2.50".
std::string Fixed(double value, int decimals);
