// Fuzzes the two client address lists (AllowClients and CatchUpClients): the input is
// read as each list. A list that reads gives the same list when its entries are
// written out again (the catch-up list from its canonical entries: addresses that are
// their own canonical texts, and certificates' names in lower case; the allow list from
// its entries, which it then allows); one that does not read says which entry.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "clients/AddressListText.h"
#include "clients/AllowList.h"
#include "clients/CatchUpList.h"
#include "fuzz/FuzzCheck.h"

namespace {

using tarvex::fuzz::Show;

std::string Joined(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) text += (text.empty() ? "" : ", ") + entry;
  return text;
}

void CheckCatchUpList(const std::string& input) {
  tarvex::CatchUpList list;
  try {
    list = tarvex::CatchUpList::Parse(input);
  } catch (const std::invalid_argument& e) {
    FUZZ_CHECK(std::string(e.what()).size() > 0, "a refusal without a reason");
    return;
  }
  for (const std::string& entry : list.Addresses()) {
    if (entry.starts_with("cert:")) {
      // A certificate's entry is its own canonical text, and lists a client whose
      // certificate holds that name, whatever its address.
      const std::string name = entry.substr(5);
      FUZZ_CHECK(tarvex::CatchUpList::CertificateEntry(name) == entry, "not canonical: " + Show(entry));
      FUZZ_CHECK(list.ListedAs("", {name}) == entry, "does not list its own " + Show(entry));
      continue;
    }
    FUZZ_CHECK(tarvex::CatchUpList::Canonical(entry) == entry, "not canonical: " + Show(entry));
    FUZZ_CHECK(list.Contains(entry), "does not contain its own " + Show(entry));
  }
  const tarvex::CatchUpList again = tarvex::CatchUpList::Parse(Joined(list.Addresses()));
  FUZZ_CHECK(again.Addresses() == list.Addresses(), "written out and read again otherwise: " + Show(input));
}

void CheckAllowList(const std::string& input) {
  tarvex::AllowList list;
  try {
    list = tarvex::AllowList::Parse(input);
  } catch (const std::invalid_argument& e) {
    FUZZ_CHECK(std::string(e.what()).size() > 0, "a refusal without a reason");
    return;
  }
  const std::vector<std::string> entries = tarvex::SplitAddressList(input);
  const tarvex::AllowList again = tarvex::AllowList::Parse(Joined(entries));
  FUZZ_CHECK(again.Size() == list.Size(), "written out and read again otherwise: " + Show(input));
  FUZZ_CHECK(list.AllowsEveryone() == entries.empty(), "everyone allowed with entries: " + Show(input));
  // Every single address that is an entry is allowed, by both.
  for (const std::string& entry : entries) {
    if (entry.find('/') != std::string::npos) continue;
    FUZZ_CHECK(list.Allows(entry) && again.Allows(entry), "does not allow its own entry " + Show(entry));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckCatchUpList(input);
  CheckAllowList(input);
  return 0;
}
