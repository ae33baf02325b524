// SPDX-License-Identifier: Apache-2.0
// The service side: LocalObject, the serve loop and the thread pool. Declared in
// platform/ipc/local_object.h, beside the code that defines them; this header is the path
// programs include.
#pragma once

#include "platform/ipc/local_object.h"
