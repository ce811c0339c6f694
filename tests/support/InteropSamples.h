// Where the interop samples (archives from other projects' test suites, in ../shared/interop) are,
// and what PROVENANCE.tsv says of each. A fresh clone has no such folder: tests that need it skip
// and say so, except under CI (CI set), where its absence fails them. A folder that is there but
// lacks a listed sample, or holds one whose bytes changed, fails them everywhere: the tests'
// expectations are about those exact bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testutil {

struct InteropSample {
    std::string path; // relative to the folder
    std::string format;
    std::string outcome;  // ok, password, unsupported-method:<name>, traversal, volume
    std::string password; // empty when none
    std::string notes;
    std::string sha256;
};

struct InteropFolder {
    std::string root; // empty when no folder was found
    std::vector<InteropSample> samples;
    std::string problem; // why the samples cannot be used; empty when they can
    bool fatal = false;  // the problem fails the tests instead of skipping them

    std::string PathOf(const std::string& relative) const { return root + "/" + relative; }
    const InteropSample* Find(const std::string& relative) const;
};

// $KESTRAFIL_INTEROP when set, else shared/interop in the parent folder of sourceDir or any
// folder further up; CI decides whether an absent folder skips or fails.
InteropFolder LocateInterop(const std::string& sourceDir);

// The project's samples, looked for once from its source folder.
const InteropFolder& Interop();

} // namespace testutil

// Ends the test (a skip, or a failure where that is due) unless the interop samples can be used.
#define KESTRAFIL_REQUIRE_INTEROP()                                                                          \
    do {                                                                                                     \
        const ::testutil::InteropFolder& interopFolder_ = ::testutil::Interop();                             \
        if (!interopFolder_.problem.empty()) {                                                               \
            if (interopFolder_.fatal) FAIL() << interopFolder_.problem;                                      \
            GTEST_SKIP() << interopFolder_.problem;                                                          \
        }                                                                                                    \
    } while (0)
