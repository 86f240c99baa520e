// Tests put stand-ins in the table of link_dialogs.h for their own length
// only: the entries they replace come back when the scope ends.
#pragma once
#include <functional>

#include "ui/links/link_dialogs.h"

namespace Norvane::test {

class ScopedLinkDialogs {
 public:
  explicit ScopedLinkDialogs(const std::function<void(LinkDialogs&)>& replace) : saved_(CurrentLinkDialogs()) {
    LinkDialogs dialogs = saved_;
    replace(dialogs);
    SetLinkDialogs(std::move(dialogs));
  }
  ~ScopedLinkDialogs() { SetLinkDialogs(saved_); }
  ScopedLinkDialogs(const ScopedLinkDialogs&) = delete;
  ScopedLinkDialogs& operator=(const ScopedLinkDialogs&) = delete;

 private:
  LinkDialogs saved_;
};

}  // namespace Norvane::test
