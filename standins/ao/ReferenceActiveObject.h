// Deprecated, kept for one release (see CHANGELOG.md): the reference active object is a part of
// the product and lives in activeobjects/. Include
// <qel_filemanageri_ao/activeobjects/ReferenceActiveObject.h> (in this tree
// "activeobjects/ReferenceActiveObject.h") instead; this header only forwards to it.
#pragma once

#include "../../activeobjects/ReferenceActiveObject.h"
