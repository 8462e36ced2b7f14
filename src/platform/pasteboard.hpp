// The desktop clipboard (the CLIPBOARD selection) as the clipboard service of secret copies.
#pragma once

#include <memory>

#include "src/app/app.hpp"

namespace qf::shell {

// The GTK clipboard, reached from any thread through the main loop. A copied secret is offered as
// text and with the hint "x-kde-passwordManagerHint" = "secret", which asks clipboard managers to
// keep it out of their history.
std::shared_ptr<clipboard::Pasteboard> make_gtk_pasteboard();

}  // namespace qf::shell
