/*
 * Forwards PcscApi calls to pcsc-lite and passes its result codes through unchanged, holding no
 * state of its own. SystemPcsc hands out the single instance as a PcscApi reference. The usual
 * order applies: a context before a connection, a connection before transactions and
 * transmissions. ListReaders and Status do more than forward, as they handle the library's buffers
 * and lengths for the caller.
 */
#include "core/token/pcsc_api.h"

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
    // Makes the library allocate the list and store its address through the buffer argument, hence
    // the cast of &list.
    DWORD length = SCARD_AUTOALLOCATE;
    const LONG r = SCardListReaders(context, nullptr, reinterpret_cast<char*>(&list), &length);
    readers.clear();
    // The list is names each ended by a NUL, with one more NUL at the end. Assigning by length
    // keeps them all, where a C string would stop after the first.
    if (r == SCARD_S_SUCCESS && list != nullptr) readers.assign(list, length);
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
    // *replyLength is the room in reply on entry and the bytes received on return.
    return SCardTransmit(card, sendPci, command, commandLength, nullptr, reply, replyLength);
  }
  LONG Status(SCARDHANDLE card) override {
    // pcsc-lite wants somewhere to put the lengths even when nothing is asked.
    DWORD readerLength = 0, state = 0, protocol = 0, atrLength = 0;
    return SCardStatus(card, nullptr, &readerLength, &state, &protocol, nullptr, &atrLength);
  }
};

}  // namespace

PcscApi& SystemPcsc() {
  // Built on the first call and kept until the program ends, so the reference stays valid.
  static PcscLite pcsc;
  return pcsc;
}

}  // namespace Norvane
