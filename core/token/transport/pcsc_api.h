// The PC/SC calls the card layer makes, behind one small interface so that
// tests can stand in for the resource manager. SystemPcsc() is pcsc-lite.
#pragma once
#include <cstdint>
#include <string>

#include <PCSC/winscard.h>

namespace Norvane {

class PcscApi {
 public:
  virtual ~PcscApi() = default;

  virtual LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) = 0;
  virtual LONG ReleaseContext(SCARDCONTEXT context) = 0;
  // All readers of all groups, as a multi-string: names ended by '\0',
  // the list ended by one more '\0'.
  virtual LONG ListReaders(SCARDCONTEXT context, std::string& readers) = 0;
  virtual LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode,
                       DWORD preferredProtocols, SCARDHANDLE* card, DWORD* activeProtocol) = 0;
  virtual LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols,
                         DWORD initialization, DWORD* activeProtocol) = 0;
  virtual LONG Disconnect(SCARDHANDLE card, DWORD disposition) = 0;
  virtual LONG BeginTransaction(SCARDHANDLE card) = 0;
  virtual LONG EndTransaction(SCARDHANDLE card, DWORD disposition) = 0;
  // replyLength: in the buffer's capacity, out the bytes received.
  virtual LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const uint8_t* command,
                        DWORD commandLength, uint8_t* reply, DWORD* replyLength) = 0;
  // SCardStatus asking for nothing back: whether the handle still works.
  virtual LONG Status(SCARDHANDLE card) = 0;
  // SCardGetAttrib; length: in the buffer's capacity, out the bytes placed.
  // Layers without reader attributes answer SCARD_E_UNSUPPORTED_FEATURE.
  virtual LONG GetAttrib(SCARDHANDLE /*card*/, DWORD /*attribute*/, uint8_t* /*buffer*/,
                         DWORD* /*length*/) {
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
};

// pcsc-lite; lives for the whole process.
PcscApi& SystemPcsc();

}  // namespace Norvane
