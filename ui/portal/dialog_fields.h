// Small pieces the account and sign-in dialogs share: reading a control's text, the
// country code that follows the country box, and the sink slot where the
// server client's texts wait while a worker runs.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/secret_buffer.h"

class wxWindow;

namespace Norvane {

// The whole text of child `id` of `dialog` as UTF-8. An empty text (or no
// such child) gives the control the focus and returns "".
std::string ReadField(wxWindow* dialog, int id);
// The same into a locked buffer, for PINs and answers; false when empty.
bool ReadSecretField(wxWindow* dialog, int id, SecretBuffer& out);

// Country box -> dialling-code box: the text from the first '+' of the
// country item on, or empty when it has none.
void FillCountryCode(wxWindow* dialog, int countryId, int codeId);

// The last text the server client reported while a worker ran. Written on
// the worker's thread through the sink, read on the window thread.
class ServerMessageSlot {
 public:
  void Store(std::string_view text);
  // The text, and the slot emptied.
  std::string Take();

 private:
  std::mutex mutex_;
  std::string text_;
};

// The MessageSink callback: userData is a ServerMessageSlot*; null is
// ignored; the code is not used.
void StoreServerMessage(uintptr_t userData, std::string_view text, uint32_t code);

}  // namespace Norvane
