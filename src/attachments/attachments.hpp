// Files attached to records: adding, previewing and exporting them, and their encrypted blob
// files read and written streamed.
// The headers below declare what the other modules use of it.
#pragma once

#include "src/attachments/blob_file.hpp"
#include "src/attachments/content.hpp"
#include "src/attachments/operations.hpp"
#include "src/attachments/ordered_work.hpp"
