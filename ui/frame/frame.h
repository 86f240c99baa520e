// The user-interface layer every window of the system stands on (wx 3.2 on
// GTK): wx once per process (dialog_module.h), the dialog frame
// (frame_dialog.h, headers.h), the text controls with links
// (text_control.h), the pictures (pictures.h), scaling (scaling.h), the
// worker pattern (worker.h) and the one message-box function
// (message_box.h) and the pieces step dialogs share (step_views.h). Texts
// come from ui/texts.
//
// Threads. Windows live on the window thread only. Worker threads show
// messages through ShowMessageBox or ShowMessage, which marshal to the
// window thread and block the worker until the box closes; workers do that
// while holding the server session lock. Therefore:
//
//   Window-thread code never waits on the server session lock, and never
//   joins a worker, while a marshalled box may be pending. It polls the
//   worker (DialogWorker::Tick) and reads results once the thread has ended.
//
// Every later dialog keeps this rule.
#pragma once

#include "ui/frame/dialog_module.h"
#include "ui/frame/frame_dialog.h"
#include "ui/frame/headers.h"
#include "ui/frame/message_box.h"
#include "ui/frame/pictures.h"
#include "ui/frame/scaling.h"
#include "ui/frame/secret_entry.h"
#include "ui/frame/step_views.h"
#include "ui/frame/text_control.h"
#include "ui/frame/worker.h"
#include "ui/frame/wx_text.h"
