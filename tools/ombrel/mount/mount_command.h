// `ombrel mount IMAGE DIR`: the disk as a Linux folder through FUSE, every
// operation done by DOS packets to a handler process, which is shut down
// with its changes written back when the folder is unmounted.
#pragma once

#include "cli/cli.h"

namespace cli {

Status RunMount(const Invocation& invocation);

}  // namespace cli
