#pragma once

#include "export/export_service.h"

class QWidget;

namespace qel {

// The save dialog over `parent`: the request's title, file name and extension filter. Cancelling,
// or closing the parent while the dialog is open, gives none.
SavePathChooser saveFileDialogChooser(QWidget* parent);

}  // namespace qel
