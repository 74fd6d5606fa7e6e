// Who may connect: parsing the allow list and matching addresses against it.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "clients/AllowList.h"

namespace tarvex {
namespace {

// Feeds allow list texts to AllowList::Parse and puts addresses to Allows, in three tests that
// share no state. Well-formed lists come first, then bad entries with the exact
// std::invalid_argument text each must raise, then a list of about twenty thousand entries. A bad
// entry fails the parse, while an address that can't be read is simply refused once the list has
// entries.
TEST(AllowListTest, MatchesAddressesAndRanges) {
  struct Case {
    std::string list;
    std::vector<std::string> allowed, refused;
  };
  const Case cases[] = {
      {"", {"127.0.0.1", "::1", "10.0.0.1", "garbage"}, {}},
      {" , ,", {"127.0.0.1", "::1"}, {}},
      {"127.0.0.1",
       {"127.0.0.1", "::ffff:127.0.0.1"},
       {"127.0.0.2", "::1", "", "not an address", "::127.0.0.1"}},
      {"192.168.10.0/24, 10.1.2.3, ::1",
       {"192.168.10.0", "192.168.10.255", "10.1.2.3", "::1", "::ffff:192.168.10.7"},
       {"192.168.11.1", "10.1.2.4", "::2", "192.168.9.255"}},
      {"10.0.0.0/8", {"10.255.255.255", "10.0.0.0"}, {"11.0.0.0", "9.255.255.255"}},
      {"172.16.0.0/12", {"172.16.0.1", "172.31.255.255"}, {"172.32.0.0", "172.15.255.255"}},
      {"0.0.0.0/0", {"1.2.3.4", "::ffff:8.8.8.8"}, {"::1", "2001:db8::1"}},
      {"::/0", {"1.2.3.4", "::1", "2001:db8::1"}, {}},
      {"2001:db8::/32", {"2001:db8::1", "2001:db8:ffff::1", "2001:DB8::5"}, {"2001:db9::1", "127.0.0.1"}},
      {"fe80::/10", {"fe80::1%eth0", "febf::1"}, {"fec0::1"}},
      {"::ffff:10.0.0.0/104", {"10.9.9.9", "::ffff:10.1.1.1"}, {"11.0.0.1"}},
      {"192.168.10.77/24", {"192.168.10.1"}, {"192.168.11.1"}},
      {"1.2.3.4/32", {"1.2.3.4"}, {"1.2.3.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const AllowList list = AllowList::Parse(c.list);
    for (const std::string& ip : c.allowed) EXPECT_TRUE(list.Allows(ip)) << ip;
    for (const std::string& ip : c.refused) EXPECT_FALSE(list.Allows(ip)) << ip;
  }
}

TEST(AllowListTest, MalformedEntryIsNamed) {
  const std::string huge(5000, '1');
  struct Case {
    std::string list, named;
  };
  // The message quotes the bad entry alone, without the blanks around it. A NUL shows as "?", and
  // the 5000 digits are cut to 80 plus "...".
  const Case cases[] = {
      {"bogus", "bogus"},
      {"127.0.0.1, 10.0.0.0/33", "10.0.0.0/33"},
      {"::1/129", "::1/129"},
      {"1.2.3.4/", "1.2.3.4/"},
      {"1.2.3.4/-1", "1.2.3.4/-1"},
      {"1.2.3.4/+8", "1.2.3.4/+8"},
      {"1.2.3.4/0008", "1.2.3.4/0008"},
      {"1.2.3.4/8/8", "1.2.3.4/8/8"},
      {"1.2.3", "1.2.3"},
      {"256.1.1.1", "256.1.1.1"},
      {"1.2.3.4 5.6.7.8", "1.2.3.4 5.6.7.8"},
      {"localhost", "localhost"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {std::string("1.2.3.4\0", 8), std::string("1.2.3.4?", 8)},
      {huge, std::string(80, '1') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list.substr(0, 40));
    try {
      AllowList::Parse(c.list);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "\"" + c.named + "\" is not an address or an address range");
    }
  }
}

TEST(AllowListTest, HugeListsParseAndMatch) {
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1, ";
  text += "2001:db8::/48";
  const AllowList list = AllowList::Parse(text);
  EXPECT_EQ(list.Size(), 20001u);
  EXPECT_TRUE(list.Allows("10.78.31.1"));
  EXPECT_FALSE(list.Allows("10.78.31.2"));
  EXPECT_TRUE(list.Allows("2001:db8:0:1234::9"));
}

}  // namespace
}  // namespace tarvex
