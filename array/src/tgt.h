// Realising iSCSI initiator groups as targets on a running tgtd, driven through tgtadm.
#ifndef KAVEL_ARRAY_TGT_H
#define KAVEL_ARRAY_TGT_H

#include "engine.h"
#include "simulator.h"

namespace kavel::array {

class TgtRealiser : public ChangeSink {
public:
    explicit TgtRealiser(const Options &options);
    std::function<void()> apply(sql::Connection &db, const Changes &changes) override;
    void synchronise(sql::Connection &db) override;

private:
    const Options &options_;
};

}  // namespace kavel::array

#endif
