#include "engine/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ferx {
namespace {

TEST(Utf8Test, AcceptsValidAndRefusesMalformedTextAtAnyOffset) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9t\xc3\xa9", true},                 // é
      {"\xe2\x82\xac", true},                      // €
      {"\xf0\x9f\x98\x80", true},                  // U+1F600
      {"\xf4\x8f\xbf\xbf", true},                  // U+10FFFF
      {"\xff", false},
      {"\x80", false},                             // lone continuation byte
      {"\xc3", false},                             // cut short
      {"\xe2\x82", false},
      {"\xc0\xaf", false},                         // overlong "/"
      {"\xe0\x80\xaf", false},                     // overlong, three bytes
      {"\xed\xa0\x80", false},                     // surrogate U+D800
      {"\xf4\x90\x80\x80", false},                 // past U+10FFFF
      {"\xc3\x28", false},                         // bad continuation
  };
  // Each case alone and behind ASCII runs of every length around the eight
  // bytes read at a time, with ASCII after it too.
  for (const auto& [text, valid] : cases) {
    for (size_t lead = 0; lead <= 17; ++lead) {
      for (size_t trail : {size_t{0}, size_t{3}, size_t{9}}) {
        std::string s = std::string(lead, 'a') + text + std::string(trail, 'z');
        EXPECT_EQ(ValidUtf8(s), valid) << "lead " << lead << " trail " << trail << " case " << testing::PrintToString(text);
      }
    }
  }
}

}  // namespace
}  // namespace ferx
