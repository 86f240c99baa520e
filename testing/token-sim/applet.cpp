// SELECT of the token applet and its 35-byte reply.
#include <algorithm>
#include <iterator>

#include "testing/token-sim/commands.h"

namespace Norvane::TokenSim {

Reply SelectApplet(CommandContext& ctx, const Command& cmd) {
  if (cmd.p1 != 0x04 || cmd.p2 != 0x00) return Status(sw::kIncorrectP1P2);
  // With both end iterators given, std::equal compares lengths too, so a shortened AID fails like
  // a wrong one.
  if (!std::equal(cmd.data.begin(), cmd.data.end(), std::begin(kAppletAid), std::end(kAppletAid)))
    return Status(sw::kNotFound);
  // The two copies below read 7 + 16 = 23 bytes, so an absent or short signature has to stop here.
  if (ctx.deviceSignature.size() != kDeviceSignatureSize) return Status(sw::kNoDiagnosis);

  const TokenProfile& p = ctx.state.profile;
  Reply r;
  r.data.assign(35, 0);
  r.data[3] = p.model;
  r.data[4] = p.firmware;
  std::copy_n(ctx.deviceSignature.data(), 7, r.data.begin() + 7);
  Bytes id = ctx.state.TokenId();
  // The id has room in bytes 14-18: the second signature part follows at 19 and fills the reply,
  // 19 + 16 = 35.
  std::copy(id.begin(), id.end(), r.data.begin() + 14);
  std::copy_n(ctx.deviceSignature.data() + 7, 16, r.data.begin() + 19);
  if (p.signature == Signature::WrongFirstPart) r.data[7 + 3] ^= 0x5A;
  if (p.signature == Signature::WrongSecondPart) r.data[19 + 15] ^= 0x5A;

  ctx.state.session.appletSelected = true;
  return r;
}

}  // namespace Norvane::TokenSim
