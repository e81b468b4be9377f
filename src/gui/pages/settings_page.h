#pragma once
// The settings page: "General" switches each subsystem's logging and the text form of keys;
// "Users" lets an admin add users, change their rights and revoke them. Rights changes leave as
// user-change transactions; whether one is allowed is the ledger's business, not the page's.
//
// Threads: built on the GUI thread. Its hook may run on any thread; it only posts the rebuild of
// the "Users" tab to the GUI thread.

#include "gui/pages/page_env.h"
#include "gui/primary_pane.h"

namespace varbo {

// GUI thread: the page and its hook, with the "Users" tab already filled (which logs "Updated user
// settings page"). Building it changes no setting and announces nothing but log lines.
Page buildSettingsPage(const PageEnv& env);

}  // namespace varbo
