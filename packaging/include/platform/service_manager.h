// SPDX-License-Identifier: Apache-2.0
// The service manager: the ServiceManager interface and defaultServiceManager(), the one of this
// process. The declarations live with the layer that defines them (the interface in the value
// types, the function in the client); this header is the path programs include.
#pragma once

#include "platform/ipc/default_service_manager.h"
#include "platform/service_manager_interface.h"
