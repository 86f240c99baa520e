/*
 * Carries out remote programming from both ends of the server's relay. On the token's side,
 * ReceiveManagementChanges or RequestPolicy announces the token and confirms with result 0;
 * RunCommands then feeds the relayed APDUs to the card, sending back one answer to obtain the next
 * command. On the Master's side, ApplyManagementPolicy is called twice with the same policy
 * object: the first call opens and checks the waiting token's policy, the second programs the
 * token. The policy's opened flag carries the state between them. These three operations hold the
 * session lock throughout; the message functions below them rely on their caller for it.
 */
#include "core/net/remote_management.h"

#include <algorithm>
#include <ctime>

#include "core/net/nrv_connection.h"
#include "core/net/relay_allow_list.h"
#include "core/net/server_messages.h"
#include "core/net/wiped_writer.h"
#include "core/token/codec/text.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/event_log.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// MSG_MANAGEMENT_EXCHANGE fields.
constexpr uint32_t kExPolicyId = 4;
constexpr uint32_t kExProof = 5;
constexpr uint32_t kExAnswer = 6;
constexpr uint32_t kExResult = 7;
constexpr uint32_t kExOwnId = 8;
constexpr uint32_t kExMasterId = 9;
// Tags from here on are read from the reply; the lower ones are written into the request.
constexpr uint32_t kExCommand = 32;
constexpr uint32_t kExText = 33;
constexpr uint32_t kExState = 34;
// MSG_TOKEN_RELAY fields.
constexpr uint32_t kRelayCommand = 4;
constexpr uint32_t kRelayText = 5;
constexpr uint32_t kRelayCode = 6;
constexpr uint32_t kRelayRecordsOf = 7;
constexpr uint32_t kRelayAcceptPending = 8;
// First of four consecutive tags: RelayTokenApdus adds 0 to 3 to it and so reads 32 to 35. The
// result follows at 36.
constexpr uint32_t kRelayField32 = 32;
constexpr uint32_t kRelayResult = 36;

// Handed to the writers of both messages. The same buffer later holds the reply, which
// OpenContainer reads back from it.
constexpr uint32_t kRequestReserve = 6000;
// The token's answer to one relayed command.
constexpr uint32_t kTokenReplyCapacity = 512;
constexpr size_t kPolicyIdSize = std::tuple_size_v<ItemId>;
// Must equal the array size of ExchangeRequest::proof, because ManagementExchange passes this
// length with the array's pointer.
constexpr size_t kProofSize = 32;

constexpr std::string_view kEventSourceName = "Norvane Server Client";
constexpr uint32_t kEventPolicyNotSaved = 1;

void AddId(TlvWriter& w, uint32_t tag, const TokenId& id) {
  w.AddBytes(tag, id.data(), static_cast<uint32_t>(id.size()));
}

void AddBytes(TlvWriter& w, uint32_t tag, const std::vector<uint8_t>& bytes) {
  w.AddBytes(tag, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Integers travel as their 32-bit pattern, so that negative results survive.
void AddInt(TlvWriter& w, uint32_t tag, int32_t value) { w.AddUint(tag, static_cast<uint32_t>(value)); }
// Undoes AddInt: -2 travels as 0xFFFFFFFE and comes back as -2. The cut to 32 unsigned bits has to
// come first, so that the sign is taken from bit 31.
int32_t ReadInt(const TlvReader& r) { return static_cast<int32_t>(static_cast<uint32_t>(r.ValueAsUint())); }

// The reply's container, or false.
bool OpenContainer(const TlvWriter& writer, uint8_t tag, TlvReader& container) {
  // SendRequest leaves the reply in the writer that carried the request, so this works only after
  // a successful send.
  container = TlvReader::Over(writer.buffer);
  return container.FindFirst(tag) && container.Descend();
}

// Field lookups from the start of the container.
bool Find(const TlvReader& container, uint32_t tag, TlvReader& at) {
  // Searching on a copy leaves the container at its start, so fields are found in whatever order
  // the server sent them.
  at = container;
  return at.FindFirst(tag);
}

// A token-wording word for the texts to the waiting token's user.
std::string RoleWord(int roleClass) {
  return roleClass == kRoleClassMaster ? std::string("Master") : ApplyTokenWording("USB token");
}

// Works from the role byte of the id rather than a role class, and can therefore tell a
// GrandMaster from a Master, which RoleWord does not.
std::string TargetWord(const TokenId& id) {
  if (id[0] == kRoleGrandMaster) return "GrandMaster";
  if (id[0] == kRoleMaster) return "Master";
  return ApplyTokenWording("USB token");
}

// One level of a token session for the length of a scope.
class TokenSession {
 public:
  TokenSession(NrUsbToken& token, int flags) : token_(token) { (void)token.BeginSession(flags); }
  ~TokenSession() { (void)token_.EndSession(); }
  // A copy would end the same session level a second time.
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;

 private:
  NrUsbToken& token_;
};

// Without a sink or a callback the text is dropped silently; callers need not check first.
void ReportToUser(MessageSink* sink, const std::string& text, uint32_t code) {
  if (sink != nullptr && sink->callback != nullptr) sink->callback(sink->userData, text, code);
}

void LogEvent(uint16_t type, uint32_t id, const std::string& text) {
  EventSource* source = RegisterEventSource(kEventSourceName);
  (void)ReportEvent(source, type, 0, id, {text});
  DeregisterEventSource(source);
}

}  // namespace

// One round trip of the token's side. The reply is reset before anything can fail, so after an
// error it holds no command, no text and the state kExchangeContinue. RunCommands depends on this:
// a reply without a command field has to end its loop, not repeat the previous command.
uint32_t NrvConnection::ManagementExchange(const ExchangeRequest& request, ExchangeReply& reply) {
  reply = ExchangeReply{};
  TlvWriter writer(kRequestReserve);
  if (request.policyId) writer.AddBytes(kExPolicyId, request.policyId->data(), kPolicyIdSize);
  if (request.proof) writer.AddBytes(kExProof, request.proof->data(), kProofSize);
  if (request.answer) AddBytes(writer, kExAnswer, *request.answer);
  if (request.result) AddInt(writer, kExResult, *request.result);
  if (request.ownId) AddId(writer, kExOwnId, *request.ownId);
  if (request.masterId) AddId(writer, kExMasterId, *request.masterId);
  writer.Wrap(MSG_MANAGEMENT_EXCHANGE);
  if (const uint32_t r = SendRequest(writer, ReplyTimeoutFor(MSG_MANAGEMENT_EXCHANGE)); r != ERROR_SUCCESS) return r;
  TlvReader container, at;
  // The request went through but the answer is not the expected container; this is reported apart
  // from the send's own errors.
  if (!OpenContainer(writer, MSG_MANAGEMENT_EXCHANGE, container)) return ERROR_INVALID_PARAMETER;
  // Fields the server leaves out keep the defaults set above, so a missing state counts as
  // "continue".
  if (Find(container, kExCommand, at)) at.ValueAsBytes(reply.command);
  if (Find(container, kExText, at)) reply.text = at.ValueAsString();
  if (Find(container, kExState, at)) reply.state = static_cast<uint8_t>(at.ValueAsUint());
  return ERROR_SUCCESS;
}

// One round trip of the Master's side. Earlier contents of the reply are wiped instead of merely
// overwritten, since a reused reply may still hold key records.
uint32_t NrvConnection::RelayTokenApdus(const RelayRequest& request, RelayReply& reply) {
  for (std::vector<uint8_t>* field : {&reply.field32, &reply.field33, &reply.field34, &reply.field35})
    SecureWipe(*field);
  // Preset to failure: neither a failed send nor a reply without field 36 can then be taken for a
  // success of the remote token.
  reply.result = kTokenPcscFailure;
  // Replies carry key records and the token's answers.
  WipedTlvWriter wiped(kRequestReserve);
  TlvWriter& writer = wiped.writer;
  if (request.command) AddBytes(writer, kRelayCommand, *request.command);
  if (request.text) writer.AddText(kRelayText, *request.text);
  if (request.code) writer.AddUint(kRelayCode, *request.code);
  if (request.recordsOf) AddId(writer, kRelayRecordsOf, *request.recordsOf);
  // Sent only when true; the absence of the field is what asks for sealed policies alone.
  if (request.acceptPending) writer.AddUint(kRelayAcceptPending, 1);
  writer.Wrap(MSG_TOKEN_RELAY);
  if (const uint32_t r = SendRequest(writer, ReplyTimeoutFor(MSG_TOKEN_RELAY)); r != ERROR_SUCCESS) return r;
  TlvReader container, at;
  if (!OpenContainer(writer, MSG_TOKEN_RELAY, container)) return ERROR_INVALID_PARAMETER;
  // The order must follow the tags: entry 0 receives field 32 and entry 3 receives field 35.
  std::vector<uint8_t>* outs[] = {&reply.field32, &reply.field33, &reply.field34, &reply.field35};
  for (uint32_t i = 0; i < 4; ++i)
    if (Find(container, kRelayField32 + i, at)) at.ValueAsBytes(*outs[i]);
  if (Find(container, kRelayResult, at)) reply.result = ReadInt(at);
  return ERROR_SUCCESS;
}

TokenResult RelayTokenMessage(NrvConnection& connection, const uint8_t* command, uint32_t commandLength,
                              uint8_t* reply, uint32_t* replyLength) {
  RelayRequest request;
  // The request owns its bytes, so the caller's command is copied into it.
  request.command.emplace(command, command + commandLength);
  RelayReply answer;
  // On this path neither the reply buffer nor *replyLength has been touched.
  if (connection.RelayTokenApdus(request, answer) != ERROR_SUCCESS) return kTokenPcscFailure;
  // *replyLength still holds the buffer's capacity here. A longer answer is cut without an error:
  // two status bytes into a buffer of one give one byte and the token's unchanged result.
  const uint32_t copied = std::min<uint32_t>(*replyLength, static_cast<uint32_t>(answer.field35.size()));
  std::copy_n(answer.field35.begin(), copied, reply);
  *replyLength = copied;
  return answer.result;
}

TokenResult RelayTokenApdusCallback(NrvConnection* connection, const uint8_t* command, uint32_t commandLength,
                                    uint8_t* reply, uint32_t* replyLength) {
  // RelayTokenMessage uses these pointers unchecked, so they are tested before the call.
  if (connection == nullptr || command == nullptr || reply == nullptr || replyLength == nullptr)
    return kTokenPcscFailure;
  return RelayTokenMessage(*connection, command, commandLength, reply, replyLength);
}

namespace {

// Runs the server's commands on the token until the exchange ends: 0 when
// no command is left or the state is 0, 31 for another final state, or a
// failed exchange's code. The last reply stays in reply.
uint32_t RunCommands(NrvConnection& c, NrUsbToken& token, ExchangeReply& reply, bool finalStateIsCallers) {
  // The token's answers carry the channel records the run reads.
  WipedBytes wiped{std::vector<uint8_t>(kTokenReplyCapacity)};
  // One buffer serves the whole run, so after a command it may still hold bytes of an earlier
  // answer; length says how many are current.
  std::vector<uint8_t>& answer = wiped.v;
  while (!reply.command.empty()) {
    // Set anew in each round, because the transmit call replaces it with the length of the answer.
    uint32_t length = kTokenReplyCapacity;
    TokenResult result = kTokenOk;
    // The gate between server and card. A command outside the list is not transmitted; the Master
    // gets 69 82 with result kTokenOk, as if the card had refused. For example, 00 20 00 80 08
    // followed by eight PIN bytes carries data, fails the VERIFY rule of the list and ends up
    // here.
    if (RelayCommandAllowed(reply.command)) {
      result = token.TransmitApdu(reply.command.data(), static_cast<uint32_t>(reply.command.size()), answer.data(),
                                  &length);
      // A failed transmission has no answer; sending length bytes anyway could pass on leftovers
      // in the buffer.
      if (result != kTokenOk) length = 0;
    } else {
      length = sizeof kRelayRefusedStatus;
      std::copy_n(kRelayRefusedStatus, length, answer.begin());
    }
    ExchangeRequest next;
    next.answer.emplace(answer.begin(), answer.begin() + length);
    next.result = result;
    // Delivers the answer and overwrites reply with the next command.
    if (const uint32_t r = c.ManagementExchange(next, reply); r != ERROR_SUCCESS) return r;
    // Tested before the loop looks at the command, so a command arriving together with a final
    // state is not run.
    if (reply.state != kExchangeContinue) {
      // RequestPolicy hands the state to its own caller, so a refusal is no error there.
      // ReceiveManagementChanges has only a return code and needs the translation below.
      if (finalStateIsCallers) return ERROR_SUCCESS;
      return reply.state == kExchangeApplied ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Fetches changes that wait on the server for this token, without naming a policy. The outcome is
// folded into the return code: 2 when nothing waits, 18 when the exchange ends at the second step,
// 31 when it ends during the run in a state other than applied.
uint32_t NrvConnection::ReceiveManagementChanges(NrUsbToken& token) {
  BusyLockGuard hold(*sessionLock);
  TokenInfo info;
  token.GetTokenInfo(info, 0);
  // The token's Master decides which server is asked, so the connection is set up before the first
  // exchange.
  if (const uint32_t r = ConnectHomeServer(info.masterId); r != ERROR_SUCCESS) return r;
  ExchangeReply reply;
  if (const uint32_t r = ManagementExchange({.ownId = info.tokenId, .masterId = info.masterId}, reply);
      r != ERROR_SUCCESS)
    return r;
  if (reply.state != kExchangeContinue) return ERROR_FILE_NOT_FOUND;
  // The second step has a result but no answer, as no command has run yet. Its reply brings the
  // first command for RunCommands.
  if (const uint32_t r = ManagementExchange({.result = 0}, reply); r != ERROR_SUCCESS) return r;
  if (reply.state != kExchangeContinue) return ERROR_NO_MORE_FILES;
  // Opened only once both steps have passed, and closed again on every way out of the run.
  TokenSession session(token, 0);
  return RunCommands(*this, token, reply, false);
}

// Asks for one policy by its id. The return code tells whether the exchange worked, state and text
// how it ended: a refused policy gives ERROR_SUCCESS with state kRelayRefused and the Master's
// text for the user.
uint32_t NrvConnection::RequestPolicy(NrUsbToken& token, std::string_view policyIdText, std::string& text,
                                      uint8_t& state, std::string_view passPhrase) {
  BusyLockGuard hold(*sessionLock);
  text.clear();
  state = kExchangeContinue;
  ItemId policyId{};
  ParseItemIdText(policyId, policyIdText);
  TokenInfo info;
  token.GetTokenInfo(info, 0);
  ExchangeRequest first{.policyId = policyId, .ownId = info.tokenId, .masterId = info.masterId};
  // Without a phrase no proof field is sent. The proof is computed from the phrase and this
  // token's id; ApplyManagementPolicy feeds the waiting token's id into the same function, which
  // makes the two comparable byte for byte.
  if (!passPhrase.empty()) {
    first.proof.emplace();
    HashPolicyPassPhrase(*first.proof, passPhrase, info.tokenId);
  }
  ExchangeReply reply;
  // Every return after this point goes through here, so text and state match the last reply. After
  // a failed exchange that is an empty text and kExchangeContinue.
  const auto finish = [&](uint32_t r) {
    text = reply.text;
    state = reply.state;
    return r;
  };
  if (const uint32_t r = ManagementExchange(first, reply); r != ERROR_SUCCESS) return finish(r);
  if (reply.state != kExchangeContinue) return finish(ERROR_SUCCESS);
  if (const uint32_t r = ManagementExchange({.result = 0}, reply); r != ERROR_SUCCESS) return finish(r);
  if (reply.state != kExchangeContinue) return finish(ERROR_SUCCESS);
  // A foreign token's modify needs the holder's answers verified.
  TokenSession session(token, kSessionAnswer);
  // RunCommands finishes before finish copies from reply, so the copied text and state are the
  // final ones.
  return finish(RunCommands(*this, token, reply, true));
}

// The first call leaves the policy opened and returns; the second, with the same object, programs
// the token. When no token waits, the first call returns the relay's error with the policy
// untouched, so callers can simply ask again. sealedOnly excludes pending changes.
uint32_t NrvConnection::ApplyManagementPolicy(NrUsbToken& token, ManagementPolicy& policy, bool sealedOnly) {
  BusyLockGuard hold(*sessionLock);
  // Sends the waiting user a text and a code. Most callers ignore the result, because their own
  // return value is already settled.
  const auto tell = [this](const std::string& text, uint8_t code) {
    RelayReply ignored;
    return RelayTokenApdus({.text = text, .code = code}, ignored);
  };

  if (!policy.opened) {
    RelayReply waiting;
    if (const uint32_t r = RelayTokenApdus({.acceptPending = !sealedOnly}, waiting); r != ERROR_SUCCESS) return r;
    // Field 35 must be exactly one token id. Field 32 is the sealed policy with the policy id
    // behind it; anything shorter than the id would make the subtractions below wrap around.
    if (waiting.field35.size() != std::tuple_size_v<TokenId> || waiting.field32.size() < kPolicyIdSize)
      return ERROR_INVALID_PARAMETER;
    TokenId waitingId{};
    std::copy(waiting.field35.begin(), waiting.field35.end(), waitingId.begin());
    ItemId policyId{};
    std::copy(waiting.field32.end() - kPolicyIdSize, waiting.field32.end(), policyId.begin());
    // With a six-byte id, a field of 106 bytes splits into 100 sealed bytes and the id.
    const std::span<const uint8_t> sealed(waiting.field32.data(), waiting.field32.size() - kPolicyIdSize);
    // Opening fills the policy object, so the caller's name is put aside and restored if the
    // opened policy has none.
    std::string name = policy.name;
    if (const uint32_t r = OpenManagementPolicy(token, sealed, policy, sealedOnly); r != ERROR_SUCCESS) {
      if (r == ERROR_NOT_CONNECTED) (void)Disconnect();
      return r;
    }
    if (policy.name.empty()) policy.name = name;
    const std::string quoted = "The '" + policy.name + "' management policy ";

    // 0 means no expiry. The comparison is strict: the policy still works during the very second
    // it names.
    if (policy.usableUntil != 0 && policy.usableUntil < static_cast<uint64_t>(std::time(nullptr))) {
      // Opening has set the flag. Each refusal clears it, or the next call would skip the checks
      // and start programming.
      policy.opened = false;
      (void)tell("This management policy has expired and is no longer available.", kRelayRefused);
      return ERROR_FILE_NOT_FOUND;
    }

    const int32_t operation = policy.request.operation;
    int required = 0;
    // The role class the waiting token must have: that of the source for a duplicate, that of the
    // named target for a modify. Otherwise it depends on this token: Masters if its own master is
    // a GrandMaster, user tokens if not.
    if (operation == kProgramDuplicate) {
      required = ItemRoleClass(policy.request.sourceId, false);
    } else if (operation == kProgramModify) {
      required = ItemRoleClass(policy.targetId, false);
    } else {
      TokenInfo info;
      token.GetTokenInfo(info, 0);
      required = info.masterId[0] == kRoleGrandMaster ? kRoleClassMaster : kRoleClassUser;
    }
    // kProgramModifyAlike accepts a token of either class.
    if (operation != kProgramModifyAlike && ItemRoleClass(waitingId, false) != required) {
      policy.opened = false;
      const std::string word = RoleWord(required);
      (void)tell(operation == kProgramModify
                     ? quoted + "can only be used for " + word + "s."
                     : quoted + "requires a " + word + " that has not yet been personalized.",
                 kRelayRefused);
      return ERROR_GEN_FAILURE;
    }

    if (!policy.passPhrase.empty()) {
      std::array<uint8_t, kProofSize> expected{};
      HashPolicyPassPhrase(expected, policy.passPhrase.view(), waitingId);
      // The size is tested first because std::equal reads kProofSize bytes from field 34, which is
      // empty when the user gave no phrase.
      if (waiting.field34.size() != kProofSize || !std::equal(expected.begin(), expected.end(), waiting.field34.begin())) {
        policy.opened = false;
        const uint32_t r =
            tell(quoted + "requires that you enter a pass phrase in order to continue.", kRelayPassPhraseNeeded);
        // Here the relay's own error takes precedence: if the prompt did not get through, the user
        // has not been asked for a phrase.
        return r != ERROR_SUCCESS ? r : ERROR_ACCESS_DENIED;
      }
    }

    // A modify keeps the target named in the policy. For other operations the waiting token
    // becomes the target, and the id from field 32 is where the use count is saved later.
    if (operation != kProgramModify) {
      policy.id = policyId;
      policy.targetId = waitingId;
    }
    return ERROR_SUCCESS;
  }

  const std::string quoted = "The '" + policy.name + "' management policy ";
  // Second call. Each card command of the programming run becomes one MSG_TOKEN_RELAY under the
  // lock taken above.
  const TokenResult result = token.ProgramRemoteToken(
      policy.request, policy.targetId,
      [this](const uint8_t* command, uint32_t length, uint8_t* reply, uint32_t* replyLength) {
        return RelayTokenApdusCallback(this, command, length, reply, replyLength);
      });
  // The policy stays opened on failure, so the caller can try again with the same object.
  if (result != kTokenOk) {
    const std::string word = TargetWord(policy.targetId);
    std::string text;
    if (result == kProgramTargetInUse)
      text = quoted + "requires a " + word + " that has not yet been personalized.";
    else if (result == kProgramNotAllowed)
      text = quoted + "will only work with " + word + "s that have already been personalized.";
    else
      text = "There was an error while applying the '" + policy.name + "' management policy to this " + word +
             ". Please try again later.";
    (void)tell(text, kRelayRefused);
    return result == kTokenPcscFailure ? ERROR_NOT_CONNECTED : ERROR_GEN_FAILURE;
  }

  (void)tell(quoted + "has been successfully applied to this token.", kRelayApplied);
  // Done with this token; the next call starts again by asking who waits.
  policy.opened = false;
  // Results of the policy's updates on the server; the token is programmed
  // whatever they are.
  uint32_t saved = ERROR_SUCCESS;
  // 0 means unlimited use. A count of 2 goes to 1 and the policy is sealed and stored again; a
  // count of 1 goes to 0 and the sealed field is sent empty, which uses the policy up.
  if (policy.maximumUses != 0) {
    --policy.maximumUses;
    PolicySaveFields fields;
    fields.sealedPolicy.emplace();
    if (policy.maximumUses != 0) saved = SealManagementPolicy(token, policy, *fields.sealedPolicy);
    // After a failed seal nothing is saved, as an empty field would mark the policy as used up.
    if (saved == ERROR_SUCCESS) saved = SavePolicy(policy.id, fields, nullptr);
  }
  if (policy.request.operation == kProgramModify) {
    PolicySaveFields fields;
    // Set even without groups, so that an empty list is sent too.
    fields.groups.emplace();
    for (const GroupEntry& g : policy.request.groups) fields.groups->push_back(g.id);
    // This save runs whatever became of the one above; saved keeps the first error.
    if (const uint32_t r = SavePolicy(policy.id, fields, nullptr); saved == ERROR_SUCCESS) saved = r;
  }
  // The token is already programmed, so the failure goes to the event log and the user while the
  // call still succeeds.
  if (saved != ERROR_SUCCESS) {
    const std::string text = quoted + "was applied, but its record on the server could not be updated.";
    LogEvent(EVENTLOG_WARNING_TYPE, kEventPolicyNotSaved, text + " (" + std::to_string(saved) + ")");
    ReportToUser(messageSink, text, saved);
  }
  return ERROR_SUCCESS;
}

}  // namespace Norvane
