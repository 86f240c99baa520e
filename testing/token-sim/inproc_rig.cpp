// The rig's interface (rig.h) without pcscd: the same reader names, served
// by one InprocPcsc that is also the process's SystemPcsc(). Linked as an
// object into test binaries in place of the vpcd backend, so the rig tests
// run unchanged in process; the library's own pcsc-lite SystemPcsc() is then
// never linked.
#include "testing/token-sim/inproc_rig.h"

#include <algorithm>

#include "testing/token-sim/rig.h"

namespace Norvane {

PcscApi& SystemPcsc() { return TokenSim::InprocRig(); }

namespace TokenSim {
namespace {

// As testing/rig/rig.sh names them: four vpcd entries of two slots each.
std::vector<std::string> RigNames() {
  std::vector<std::string> names;
  for (int entry = 0; entry < 4; ++entry)
    for (int slot = 0; slot < 2; ++slot)
      names.push_back("Norvane Rig " + std::to_string(entry) + " 00 0" + std::to_string(slot));
  return names;
}

}  // namespace

InprocPcsc& InprocRig() {
  static InprocPcsc pcsc(RigNames());
  return pcsc;
}

std::vector<RigReader> RigReaders() {
  std::vector<RigReader> out;
  // No port is used; a non-zero one marks the reader as known.
  for (const std::string& name : InprocRig().ReaderNames())
    out.push_back({name, static_cast<uint16_t>(out.size() + 1)});
  return out;
}

std::vector<std::string> PcscReaderNames() { return InprocRig().ReaderNames(); }

bool WaitForCard(const std::string& reader, bool present, std::chrono::milliseconds /*timeout*/,
                 std::string* error) {
  // Insertion and removal take effect at once here.
  const std::vector<std::string>& names = InprocRig().ReaderNames();
  if (std::find(names.begin(), names.end(), reader) == names.end()) {
    if (error) *error = "reader '" + reader + "' is unknown";
    return false;
  }
  if ((InprocRig().TokenIn(reader) != nullptr) == present) return true;
  if (error) *error = "reader '" + reader + "' is not " + (present ? "occupied" : "empty");
  return false;
}

long ResetCardFromOutside(const std::string& reader) {
  PcscApi& pcsc = InprocRig();
  SCARDCONTEXT context = 0;
  LONG rv = pcsc.EstablishContext(SCARD_SCOPE_SYSTEM, &context);
  if (rv != SCARD_S_SUCCESS) return rv;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  rv = pcsc.Connect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                    &card, &protocol);
  if (rv == SCARD_S_SUCCESS) {
    rv = pcsc.Reconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                        SCARD_RESET_CARD, &protocol);
    pcsc.Disconnect(card, SCARD_LEAVE_CARD);
  }
  pcsc.ReleaseContext(context);
  return rv;
}

SimulatedTokenOnReader::SimulatedTokenOnReader(size_t readerIndex, TokenState state)
    : token_(std::make_unique<SimulatedToken>(std::move(state))) {
  std::vector<RigReader> readers = RigReaders();
  if (readerIndex < readers.size()) reader_ = readers[readerIndex];
}

SimulatedTokenOnReader::~SimulatedTokenOnReader() { Remove(); }

bool SimulatedTokenOnReader::Insert(std::string* error) {
  if (reader_.port == 0) {
    if (error) *error = "no such rig reader";
    return false;
  }
  if (InprocRig().Insert(reader_.name, *token_)) return true;
  if (error) *error = "reader '" + reader_.name + "' holds another token";
  return false;
}

bool SimulatedTokenOnReader::Remove(std::string* /*error*/) {
  if (InprocRig().TokenIn(reader_.name) == token_.get()) InprocRig().Remove(reader_.name);
  return true;
}

}  // namespace TokenSim
}  // namespace Norvane
