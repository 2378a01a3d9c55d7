// Everything the handler may reach outside itself, bound together.
#pragma once

#include "utilities/ha/platform/common.h"
#include "utilities/ha/platform/conf.h"
#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/engine.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/es.h"
#include "utilities/ha/platform/health.h"
#include "utilities/ha/platform/messages.h"
#include "utilities/ha/platform/mq.h"
#include "utilities/ha/platform/node.h"
#include "utilities/ha/platform/postgres.h"
#include "utilities/ha/platform/scheduler.h"
#include "utilities/ha/platform/services.h"
#include "utilities/ha/platform/shared_data.h"
#include "utilities/ha/platform/slots.h"
#include "utilities/ha/platform/ssh.h"
#include "utilities/ha/platform/value.h"

namespace ha::platform {

struct Platform {
  NodeTable& node;
  ConfigStore& conf;
  Engine& engine;
  Slots& slots;
  Services& services;
  Postgres& postgres;
  Elasticsearch& es;
  Broker& mq;
  SharedData& shared_data;
  Ssh& ssh;
  Host& host;
  Console& console;
  Health& health;
  Monitoring& vistrel;
  Scheduler& scheduler;
  Constants& consts;
};

}  // namespace ha::platform
