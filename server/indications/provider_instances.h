// Instances read as GetInstance answers them: through the broker's up-call to the provider that serves the
// class, in a context of the object manager's own (no user), so that an indication shows exactly what a
// client reading the object sees.
#pragma once

#include <optional>

#include "server/schema/cim_model.h"

namespace kavel::broker {
class Broker;
}

namespace kavel::cimom {
class Repository;
}

namespace kavel::indications {

class InstanceReader {
public:
    virtual ~InstanceReader() = default;
    // The instance at the path; nothing when there is none (or it cannot be read now).
    virtual std::optional<cimom::Instance> read(const cimom::ObjectPath &path) = 0;
};

class ProviderInstanceReader final : public InstanceReader {
public:
    ProviderInstanceReader(broker::Broker &broker, const cimom::Repository &repository)
        : broker_(broker), repository_(repository) {}
    std::optional<cimom::Instance> read(const cimom::ObjectPath &path) override;

private:
    broker::Broker &broker_;
    const cimom::Repository &repository_;
};

}  // namespace kavel::indications
