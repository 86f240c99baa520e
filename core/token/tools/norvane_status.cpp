// norvane-status: lists the PC/SC readers and, for each reader that holds
// a token, its TokenId and kind.
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "core/token/transport/pcsc_api.h"
#include "core/token/card/token_card.h"
#include "platform/settings.h"

namespace {

const char* TypeName(Norvane::TokenType type) {
  switch (type) {
    case Norvane::kTokenTypeGrandMaster: return "GrandMaster";
    case Norvane::kTokenTypeMaster: return "Master";
    case Norvane::kTokenTypeServer: return "server token";
    default: return "user token";
  }
}

// Gives the reader names in PC/SC order. A failure to reach the resource manager or to list gives
// an empty result, which main reports as no readers.
std::vector<std::string> ReaderNames() {
  std::vector<std::string> names;
  Norvane::PcscApi& pcsc = Norvane::SystemPcsc();
  SCARDCONTEXT context = 0;
  if (pcsc.EstablishContext(SCARD_SCOPE_USER, &context) != SCARD_S_SUCCESS) return names;
  std::string list;
  if (pcsc.ListReaders(context, list) == SCARD_S_SUCCESS) {
    // Walks the multi-string up to the empty name that ends it. For "A\0B\0\0" the names start at
    // 0 and 2, and the '\0' at 4 stops the loop. The size checks also end it when the final '\0'
    // is absent.
    for (size_t pos = 0; pos < list.size() && list[pos] != '\0';) {
      size_t end = list.find('\0', pos);
      if (end == std::string::npos) end = list.size();
      names.push_back(list.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  pcsc.ReleaseContext(context);
  return names;
}

}  // namespace

int main() {
  Norvane::SecretBuffer probe;
  std::string error;
  // The setting is read only to find out whether it can be had. A failure is a warning on stderr,
  // and the listing still runs.
  if (Norvane::settings::ReadBytes(Norvane::kDeviceSignatureSetting, probe, &error) != 0)
    std::fprintf(stderr, "norvane-status: %s; tokens cannot be recognised\n", error.c_str());
  probe.Clear();

  const std::vector<std::string> readers = ReaderNames();
  if (readers.empty()) {
    std::printf("No smart-card readers.\n");
    return 0;
  }
  std::printf("%zu reader%s\n", readers.size(), readers.size() == 1 ? "" : "s");
  // PC/SC lists readers in the order they came; people read them by name.
  std::vector<size_t> order(readers.size());
  // Positions are sorted, not the names, because ConnectReader takes a reader's place in the PC/SC
  // list. Readers {"B", "A"} give the order {1, 0}.
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return readers[a] < readers[b]; });
  Norvane::TokenCard card;
  int tokens = 0;
  for (size_t i : order) {
    // One card object serves all readers in turn. A reader that fails to connect gets its own line
    // and does not stop the others.
    if (card.ConnectReader(static_cast<int>(i), false) != 0) {
      std::printf("  %s: cannot be read\n", readers[i].c_str());
      continue;
    }
    if (card.SelectApplet() == 0) {
      std::printf("  %s: %s %s\n", readers[i].c_str(), Norvane::FormatTokenId(card.tokenId).c_str(),
                  TypeName(Norvane::TokenTypeOfRole(card.tokenId[0])));
      ++tokens;
    } else {
      std::printf("  %s: no token\n", readers[i].c_str());
    }
  }
  std::printf("%d token%s\n", tokens, tokens == 1 ? "" : "s");
  return 0;
}
