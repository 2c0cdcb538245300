// What the writes of a step came to.
#include "update/write_outcome.h"

#include <gtest/gtest.h>

#include <vector>

namespace launcher {
namespace {

// The first write that failed for lack of space or permission is the one an
// outcome names; other failures say nothing of the installation.
TEST(WriteOutcomeTest, KeepsTheFirstFailureForLackOfSpaceOrPermission) {
  using platform::FileError;
  struct Case {
    const char* name;
    std::vector<FileError> errors;
    FileError named;
  };
  const Case cases[] = {
      {"nothing failed", {}, FileError::kNone},
      {"only writes that worked", {FileError::kNone, FileError::kNone}, FileError::kNone},
      {"another failure", {FileError::kOther}, FileError::kNone},
      {"the first is named", {FileError::kNoSpace, FileError::kDenied}, FileError::kNoSpace},
      {"after another failure", {FileError::kOther, FileError::kReadOnly}, FileError::kReadOnly},
      {"after one that worked", {FileError::kNone, FileError::kDenied}, FileError::kDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteOutcome each;
    WriteOutcome combined;
    for (const FileError error : c.errors) {
      each.Add(error);
      combined.Add(WriteOutcome::Of(error));
    }
    EXPECT_EQ(each.Error(), c.named);
    EXPECT_EQ(each.Failed(), c.named != FileError::kNone);
    EXPECT_EQ(combined.Error(), c.named) << "outcomes add up as their errors do";
  }
}

}  // namespace
}  // namespace launcher
