#pragma once

#include <QString>

namespace korvane::gui {

// The folder holding the program's images at run time: the build tree's
// resources/ folder for a program run from the build tree, otherwise the
// installed data folder (share/korvane beside the installed bin/).
QString resource_dir();

// Replaces the folder that resource_dir() finds (tests point it at a
// temporary folder); an empty text goes back to finding it.
void set_resource_dir(const QString& dir);

// The path of one file in the resource folder; the file may be missing.
QString resource_path(const QString& file_name);

} // namespace korvane::gui
