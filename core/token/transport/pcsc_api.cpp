/*
 * Passes PC/SC calls on to pcsc-lite and hands its result codes back. Two calls do more than
 * forward: ListReaders moves a list allocated by the library into a string, and GetAttrib falls
 * back to the card status when the reader driver does not offer the ATR. The object holds no
 * state, so the contexts and card handles it gives out belong to the callers, who must release
 * them through the same interface. SystemPcsc hands every caller the same instance.
 */
#include "core/token/transport/pcsc_api.h"

#include <PCSC/reader.h>

#include <algorithm>

namespace Norvane {
namespace {

class PcscLite final : public PcscApi {
 public:
  LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override {
    return SCardEstablishContext(scope, nullptr, nullptr, context);
  }
  LONG ReleaseContext(SCARDCONTEXT context) override { return SCardReleaseContext(context); }

  LONG ListReaders(SCARDCONTEXT context, std::string& readers) override {
    char* list = nullptr;
    // With this length the library allocates the list itself and stores its address through the
    // name argument, which is why the address of the pointer is cast to char*.
    DWORD length = SCARD_AUTOALLOCATE;
    const LONG r = SCardListReaders(context, nullptr, reinterpret_cast<char*>(&list), &length);
    readers.clear();
    // The length is passed because the list has '\0' between the names; without it the string
    // would end after the first reader.
    if (r == SCARD_S_SUCCESS && list != nullptr) readers.assign(list, length);
    // Memory from the library goes back through the same context, after the string has its own
    // copy.
    if (list != nullptr) SCardFreeMemory(context, list);
    return r;
  }

  LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD preferredProtocols,
               SCARDHANDLE* card, DWORD* activeProtocol) override {
    return SCardConnect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
  }
  LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                 DWORD* activeProtocol) override {
    return SCardReconnect(card, shareMode, preferredProtocols, initialization, activeProtocol);
  }
  LONG Disconnect(SCARDHANDLE card, DWORD disposition) override {
    return SCardDisconnect(card, disposition);
  }
  LONG BeginTransaction(SCARDHANDLE card) override { return SCardBeginTransaction(card); }
  LONG EndTransaction(SCARDHANDLE card, DWORD disposition) override {
    return SCardEndTransaction(card, disposition);
  }
  LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const uint8_t* command,
                DWORD commandLength, uint8_t* reply, DWORD* replyLength) override {
    return SCardTransmit(card, sendPci, command, commandLength, nullptr, reply, replyLength);
  }
  LONG Status(SCARDHANDLE card) override {
    // pcsc-lite wants somewhere to put the lengths even when nothing is asked.
    DWORD readerLength = 0, state = 0, protocol = 0, atrLength = 0;
    return SCardStatus(card, nullptr, &readerLength, &state, &protocol, nullptr, &atrLength);
  }
  LONG GetAttrib(SCARDHANDLE card, DWORD attribute, uint8_t* buffer, DWORD* length) override {
    const LONG r = SCardGetAttrib(card, attribute, buffer, length);
    // Only a missing ATR has a second source. Other attributes and other errors go back as they
    // came.
    if (r != SCARD_E_UNSUPPORTED_FEATURE || attribute != SCARD_ATTR_ATR_STRING) return r;
    // pcsc-lite leaves this attribute to the reader driver, and not every
    // driver has it; the resource manager knows the ATR all the same.
    uint8_t atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr, readerLength = 0, state = 0, protocol = 0;
    const LONG s = SCardStatus(card, nullptr, &readerLength, &state, &protocol, atr, &atrLength);
    if (s != SCARD_S_SUCCESS) return s;
    // Nothing is copied when the buffer is too small, but the needed length is reported so that
    // the caller can try again.
    if (atrLength > *length) {
      *length = atrLength;
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::copy_n(atr, atrLength, buffer);
    *length = atrLength;
    return SCARD_S_SUCCESS;
  }
};

}  // namespace

PcscApi& SystemPcsc() {
  // Built at the first call, and the language makes that safe when several threads call at once.
  static PcscLite pcsc;
  return pcsc;
}

}  // namespace Norvane
