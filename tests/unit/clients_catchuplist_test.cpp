// The addresses whose stream is caught up: parsing the list, one canonical text per
// address, and finding a connection's address in it whatever its spelling.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "clients/CatchUpList.h"

namespace tarvex {
namespace {

// Checks canonical text first because the later tests build on it: list entries are stored in that
// form, duplicates are found by it, and a connection's address matches whatever its spelling.
// Certificate names share the same list under a "cert:" prefix and are matched by ListedAs
// together with the address.
TEST(CatchUpListTest, CanonicalTextOfEachSpelling) {
  struct Case {
    std::string ip;
    // No value means the text is refused, so one comparison checks both acceptance and spelling.
    std::optional<std::string> canonical;
  };
  // In the hexadecimal mapped forms each group holds two octets: a00:2 is 0a.00 and 00.02, so
  // 10.0.0.2. Where two zero runs are equally long, the first is compressed. The last row passes
  // its length of 8 so that the NUL stays in the string; without it the text would be a valid
  // address.
  const Case cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"10.1.2.3", "10.1.2.3"},
      {"255.255.255.255", "255.255.255.255"},
      // An IPv4 client as a dual-stack socket shows it.
      {"::ffff:10.0.0.2", "10.0.0.2"},
      {"::FFFF:10.0.0.2", "10.0.0.2"},
      {"::ffff:a00:2", "10.0.0.2"},
      {"0:0:0:0:0:ffff:7f00:1", "127.0.0.1"},
      // IPv6 in its compressed, lower-case form.
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"fe80::1%eth0", "fe80::1"},
      {"FE80::A%2", "fe80::a"},
      // An IPv4-compatible address is IPv6, not the IPv4 address.
      {"::10.0.0.2", "::10.0.0.2"},
      // Not single numeric addresses.
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"10.0.0", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"010.0.0.2", std::nullopt},
      {"10.0.0.2%eth0", std::nullopt},
      {"fe80::1%", std::nullopt},
      {"10.0.0.0/8", std::nullopt},
      {" 10.0.0.2", std::nullopt},
      {"1.2.3.4 5.6.7.8", std::nullopt},
      {"2001:db8::1::2", std::nullopt},
      {std::string("1.2.3.4\0", 8), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(CatchUpList::Canonical(c.ip), c.canonical);
  }
}

// Duplicates are judged by canonical text, and the first occurrence keeps its place.
TEST(CatchUpListTest, ParsesListsInOrderWithDuplicatesOnce) {
  struct Case {
    std::string text;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,\t", {}},
      {"127.0.0.2", {"127.0.0.2"}},
      {" 10.0.0.9 ,::1,, 2001:DB8::7 ", {"10.0.0.9", "::1", "2001:db8::7"}},
      {"10.0.0.2, ::ffff:10.0.0.2, 10.0.0.3, 10.0.0.2", {"10.0.0.2", "10.0.0.3"}},
      {"2001:db8::1, 2001:0DB8:0:0::1, fe80::5%eth0, fe80::5%eth1", {"2001:db8::1", "fe80::5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CatchUpList list = CatchUpList::Parse(c.text);
    EXPECT_EQ(list.Addresses(), c.addresses);
    EXPECT_EQ(list.Empty(), c.addresses.empty());
  }
  EXPECT_TRUE(CatchUpList().Empty());
}

TEST(CatchUpListTest, FindsAConnectionsAddressInAnySpelling) {
  const CatchUpList list = CatchUpList::Parse("127.0.0.2, 2001:db8::1, fe80::9");
  for (const char* ip : {"127.0.0.2", "::ffff:127.0.0.2", "2001:DB8:0::1", "fe80::9%lo", "fe80::9"})
    EXPECT_TRUE(list.Contains(ip)) << ip;
  for (const char* ip : {"127.0.0.1", "127.0.0.20", "::127.0.0.2", "2001:db8::2", "", "garbage", "fe80::9%"})
    EXPECT_FALSE(list.Contains(ip)) << ip;
  // An empty list matches nobody, not everybody.
  EXPECT_FALSE(CatchUpList().Contains("127.0.0.2"));
}

// One bad entry refuses the whole list, even between good ones.
TEST(CatchUpListTest, RefusalNamesTheEntry) {
  const std::string huge(5000, '1');
  struct Case {
    std::string text, why;
  };
  const Case cases[] = {
      {"bogus", "\"bogus\" is not an address"},
      {"127.0.0.2, localhost, ::1", "\"localhost\" is not an address"},
      {"10.0.0.0/8", "\"10.0.0.0/8\" is an address range; list single addresses"},
      {"::1, 2001:db8::/32", "\"2001:db8::/32\" is an address range; list single addresses"},
      {"10.0.0.2/32", "\"10.0.0.2/32\" is an address range; list single addresses"},
      {"10.0.0.2/", "\"10.0.0.2/\" is an address range; list single addresses"},
      {"nonsense/8", "\"nonsense/8\" is not an address"},
      {"10.0.0.2 10.0.0.3", "\"10.0.0.2 10.0.0.3\" is not an address"},
      {"256.0.0.1", "\"256.0.0.1\" is not an address"},
      {"10.0.0.2%eth0", "\"10.0.0.2%eth0\" is not an address"},
      {std::string("1.2.3.4\0", 8), "\"1.2.3.4?\" is not an address"},
      {"1.2.3.4\x1b[2J", "\"1.2.3.4?[2J\" is not an address"},
      {huge, "\"" + std::string(80, '1') + "...\" is not an address"},
      {"cert:", "\"cert:\" is not a certificate's name (letters, digits, '-', '.', '_', '*')"},
      {"cert:Branch Office",
       "\"cert:Branch Office\" is not a certificate's name (letters, digits, '-', '.', '_', '*')"},
  };
  for (const Case& c : cases) {
    // Shortened so that the 5000-digit row doesn't flood a failure's output.
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      CatchUpList::Parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.why);
    }
  }
}

TEST(CatchUpListTest, CertificateNamesAreEntriesOfTheirOwn) {
  const CatchUpList list =
      CatchUpList::Parse("cert:Branch-01.Example.NET, 10.0.0.5, cert:till_3, cert:branch-01.example.net");
  // Names are lower-cased, so the first and fourth entries are one. They keep their prefix and
  // their place among the addresses.
  EXPECT_EQ(list.Addresses(),
            (std::vector<std::string>{"cert:branch-01.example.net", "10.0.0.5", "cert:till_3"}));
  EXPECT_TRUE(list.HasCertificateEntries());
  EXPECT_FALSE(CatchUpList::Parse("10.0.0.5").HasCertificateEntries());
  struct Case {
    const char* what;
    std::string ip;
    std::vector<std::string> names;  // of the verified certificate
    std::optional<std::string> listedAs;
  };
  // A listed name wins over a listed address, and an unlisted name falls back to the address. A
  // certificate name that itself reads "cert:till_3" must not match the entry for till_3.
  const Case cases[] = {
      {"a listed name from any address",
       "192.0.2.77",
       {"BRANCH-01.example.net"},
       "cert:branch-01.example.net"},
      {"the name before the address", "10.0.0.5", {"till_3"}, "cert:till_3"},
      {"any of its names", "192.0.2.1", {"other.example", "till_3"}, "cert:till_3"},
      {"a listed address without a certificate", "::ffff:10.0.0.5", {}, "10.0.0.5"},
      {"an unlisted name at a listed address", "10.0.0.5", {"someone.example"}, "10.0.0.5"},
      {"an unlisted name", "192.0.2.1", {"someone.example"}, std::nullopt},
      {"a name that only looks like an entry", "192.0.2.1", {"cert:till_3"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(list.ListedAs(c.ip, c.names), c.listedAs);
  }
}

TEST(CatchUpListTest, LongListsParseAndMatch) {
  std::string text;
  // The second octet reaches only 78, so no address repeats within one pass.
  for (int i = 0; i < 20000; ++i)
    text += "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1, ";
  text += text;  // every address twice
  const CatchUpList list = CatchUpList::Parse(text);
  // The 40000 entries shrink to half, and the blank one after the final comma adds nothing.
  EXPECT_EQ(list.Addresses().size(), 20000u);
  // The last address generated: 19999 is 78 * 256 + 31.
  EXPECT_TRUE(list.Contains("::ffff:10.78.31.1"));
  EXPECT_FALSE(list.Contains("10.78.31.2"));
}

}  // namespace
}  // namespace tarvex
