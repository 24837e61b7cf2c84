#pragma once
// The facts a repair's log states, read as the trial reads them.
#include <string>
#include <vector>

#include "bench/repair_trial_checks.h"
#include "repair_test_support.h"

// The facts of the lines `sink` kept, of a repair of `damaged`.
inline trial::LogFacts FactsOf(const CollectingSink& sink, const std::string& damaged) {
    std::vector<std::string> lines;
    for (const auto& [text, colour] : sink.lines) lines.push_back(text);
    return trial::ReadLog(lines, damaged);
}
