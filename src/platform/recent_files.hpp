// The desktop's list of recently used files (~/.local/share/recently-used.xbel) keeps no trace of
// the files chosen in the program's dialogs: a password manager's exports, backups and packages
// are nobody's business. Main thread only.
#pragma once

namespace qf::shell::recent_files {

// From now on, whatever GTK's file chooser adds to the list in this program's name is taken out of
// the list before GTK writes it. Idempotent.
void keep_choices_out();

// Takes those entries out at once: before the main loop ends, since GTK writes the list a last
// time as it returns from its loop.
void withdraw_choices();

}  // namespace qf::shell::recent_files
