#pragma once

#include "export/export_service.h"

class QWidget;

namespace qel {

// The save dialog over `parent`: the request's title, file name and extension filter. Cancelling,
// or closing the parent while the dialog is open, gives none.
SavePathChooser saveFileDialogChooser(QWidget* parent);
// The same dialog for picking one existing file to open (no filter when there are no extensions).
SavePathChooser openFileDialogChooser(QWidget* parent);

}  // namespace qel
