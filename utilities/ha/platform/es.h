// The search service (Elasticsearch).
#pragma once

#include "utilities/ha/platform/common.h"
#include "utilities/ha/platform/value.h"

namespace ha::platform {

class Elasticsearch {
 public:
  virtual ~Elasticsearch() = default;
  virtual void validate_es_credentials(const Value& es_section) = 0;
  // `es_section` may be absent.
  virtual void restore_password_es(const Value& es_section) = 0;
  // Changes `standalone_config` so that its search entries point at this node.
  virtual void point_localhost_es(const Value& current_config, Value& standalone_config, bool flag) = 0;
  virtual CommandResult reindex_elasticsearch() = 0;
};

}  // namespace ha::platform
