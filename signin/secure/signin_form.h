// The fields of a secure or release form and what a submit does with them,
// for the terminal and any window alike: different new passwords never
// leave the form, a refused field is emptied for the next try, and once
// the account is secured or released a submit repeats the success and
// changes nothing.
#pragma once
#include <functional>
#include <optional>

#include "signin/secure/helper_messages.h"

namespace Norvane::signin {

// Runs one request as root; none when the helper gave no answer.
using HelperRunner = std::function<std::optional<HelperReply>(const HelperRequest&)>;

class SigninForm {
 public:
  SigninForm(SigninAction action, HelperRunner run);

  HelperRequest& fields() { return request_; }
  HelperReply Submit();

 private:
  HelperRequest request_;
  HelperRunner run_;
  std::optional<HelperReply> done_;
};

}  // namespace Norvane::signin
