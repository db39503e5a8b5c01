// The runtime primitives every module uses.
#pragma once

#include "orvel-core/async/channel.hpp"
#include "orvel-core/async/notify.hpp"
#include "orvel-core/async/oneshot.hpp"
#include "orvel-core/async/select.hpp"
#include "orvel-core/async/watch.hpp"
