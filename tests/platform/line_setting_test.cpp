// The line setting's forms, straight from the parser: what each value names
// and which values name nothing.
#include "platform/line_setting.h"

#include <gtest/gtest.h>

namespace vn {
namespace {

using Form = LineSource::Form;

TEST(LineSetting, EachFormNamesItsLine) {
  struct Case {
    const char* value;
    Form form;
    bool telnet;
    int fd;
    const char* device;
  } cases[] = {
      {"", Form::kStdio, false, -1, ""},
      {"telnet:", Form::kStdio, true, -1, ""},
      {"telnet:stdio", Form::kStdio, true, -1, ""},
      {"fd:0", Form::kFd, false, 0, ""},
      {"fd:17", Form::kFd, false, 17, ""},
      {"telnet:fd:5", Form::kFd, true, 5, ""},
      {"/dev/ttyS0", Form::kDevice, false, -1, "/dev/ttyS0"},
      {"telnet:/dev/pts/3", Form::kDevice, true, -1, "/dev/pts/3"},
      // Only the exact word is the standard input/output; anything else
      // without a known prefix is a path.
      {"stdio", Form::kDevice, false, -1, "stdio"},
      {"telnet:stdio2", Form::kDevice, true, -1, "stdio2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    LineSource source;
    std::string error;
    ASSERT_TRUE(ParseLineSetting(c.value, source, error)) << error;
    EXPECT_EQ(source.form, c.form);
    EXPECT_EQ(source.telnet, c.telnet);
    EXPECT_EQ(source.fd, c.fd);
    EXPECT_EQ(source.device, c.device);
    EXPECT_EQ(source.text, c.value);
  }
}

TEST(LineSetting, ValuesThatNameNothingAreRefusedWithAReason) {
  struct Case {
    const char* value;
    const char* reason;
  } cases[] = {
      {"fd:", "not a descriptor number"},
      {"fd:-1", "not a descriptor number"},
      {"fd:3x", "not a descriptor number"},
      {"fd: 3", "not a descriptor number"},
      {"fd:1234567890", "not a descriptor number"},  // would overflow an int
      {"telnet:fd:", "not a descriptor number"},
      {"telnet:telnet:", "telnet: given twice"},
      {"telnet:telnet:fd:3", "telnet: given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    LineSource source;
    std::string error;
    EXPECT_FALSE(ParseLineSetting(c.value, source, error));
    EXPECT_EQ(error, c.reason);
    EXPECT_EQ(source.text, c.value);
  }
}

}  // namespace
}  // namespace vn
