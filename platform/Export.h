#pragma once
// The module is built with hidden visibility; only what carries ORTOLAN_API
// is exported to the host.
#define ORTOLAN_API __attribute__((visibility("default")))
