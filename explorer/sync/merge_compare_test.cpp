/*
 * Runs CompareForMerge over the cases of merge_cases.txt and checks the three lists, the deletes
 * it asks for and its result code. ReadCases adds each line to the case opened by the last case
 * line, so the order of the lines is also the order the test expects. The delete callback removes
 * nothing: it records the name and answers with the code the case gives for it, or 0.
 */
#include "explorer/sync/merge_compare.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

std::vector<std::string> Names(const std::vector<VaultFileInfo>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

struct Case {
  std::string name;
  std::vector<VaultFileInfo> source, destination;
  std::map<std::string, uint32_t> refused;
  std::vector<std::string> created, changed, extra, deleted;
  // Runs parallel to changed: one expected fromVault value for each name, in the same order.
  std::vector<uint8_t> changedExact;
  uint32_t result = 0;
};

std::vector<Case> ReadCases() {
  std::vector<Case> cases;
  for (const auto& line : test::ReadDataFile("merge_cases.txt")) {
    const auto& f = line.fields;
    if (f[0] == "case") {
      cases.push_back({});
      cases.back().name = f.at(1);
      continue;
    }
    // The data must open with a case line, since back() needs a non-empty vector.
    Case& c = cases.back();
    if (f[0] == "src" || f[0] == "dst") {
      VaultFileInfo e;
      e.isFolder = f.at(1) == "folder";
      e.name = f.at(2);
      e.size = std::stoll(f.at(3));
      e.modified = std::stoll(f.at(4));
      e.fromVault = static_cast<uint8_t>(std::stoi(f.at(5)));
      (f[0] == "src" ? c.source : c.destination).push_back(e);
    } else if (f[0] == "refuse") {
      c.refused[f.at(1)] = static_cast<uint32_t>(std::stoul(f.at(2)));
    } else if (f[0] == "new") {
      c.created.push_back(f.at(1));
    } else if (f[0] == "changed") {
      c.changed.push_back(f.at(1));
      c.changedExact.push_back(static_cast<uint8_t>(std::stoi(f.at(2))));
    } else if (f[0] == "extra") {
      c.extra.push_back(f.at(1));
    } else if (f[0] == "deleted") {
      c.deleted.push_back(f.at(1));
    } else if (f[0] == "result") {
      c.result = static_cast<uint32_t>(std::stoul(f.at(1)));
    } else {
      ADD_FAILURE() << "merge_cases.txt:" << line.number << ": unknown line";
    }
  }
  return cases;
}

TEST(MergeCompare, Cases) {
  const auto cases = ReadCases();
  // Without this, a data file that yields no case would pass with nothing compared.
  ASSERT_FALSE(cases.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> deleted;
    MergeLists lists;
    const uint32_t rc = CompareForMerge(
        c.source, c.destination,
        [&](const std::string& name) {
          deleted.push_back(name);
          auto it = c.refused.find(name);
          return it == c.refused.end() ? 0u : it->second;
        },
        lists);
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(deleted, c.deleted);
    // After a failed delete the lists hold only what was compared up to then, so their contents
    // are not part of the expectation.
    if (rc != 0) continue;
    EXPECT_EQ(Names(lists.created), c.created);
    EXPECT_EQ(Names(lists.changed), c.changed);
    EXPECT_EQ(Names(lists.extra), c.extra);
    std::vector<uint8_t> exact;
    for (const auto& e : lists.changed) exact.push_back(e.fromVault);
    EXPECT_EQ(exact, c.changedExact);
  }
}

}  // namespace
}  // namespace Norvane
