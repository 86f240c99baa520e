// The personalisation lock of a management policy (the description and
// PIN it writes into the remote token), and the chooser of the duplicates
// of a token that receive management changes.
#pragma once
#include <vector>

#include "core/net/management_policy.h"
#include "core/token/codec/token_id.h"
#include "ui/console_layouts/remote_layouts.h"
#include "ui/console_layouts/soft_token_layouts.h"

namespace Norvane {

class wxLockPersonalize : public LockPersonalize {
 public:
  // policy: not owned, outlives the dialog; OK writes the lock into it.
  wxLockPersonalize(wxWindow* parent, ManagementPolicy& policy);
  ~wxLockPersonalize() override;

 protected:
  void OnOK(wxCommandEvent& event) override;

  ManagementPolicy& policy_;
};

class wxDuplicateSelect : public DuplicateSelector {
 public:
  // Every token listed, ticked.
  wxDuplicateSelect(wxWindow* parent, const std::vector<TokenId>& tokens);

  // The tokens ticked when the dialog ended, in list order.
  std::vector<TokenId> Ticked() const;

 protected:
  void OnTokenListClick(wxMouseEvent& event) override;

  std::vector<TokenId> tokens_;
};

}  // namespace Norvane
