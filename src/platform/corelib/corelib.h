// The core library: tags database, task queues and tag-change events, settings, paths, process
// modules and the run-time log, behind the function names every task calls. Include this
// header only.
#pragma once

#include "platform/corelib/corelib_process.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/current_time.h"
#include "platform/corelib/regional_settings.h"
