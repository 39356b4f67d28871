/*
 * Registers one startup stage that puts the key provider and the metrics store into the shared
 * state, by type, and from within its own run adds the v1 stage.
 */
#include "api/stages.hpp"

#include "api/tokenauth.hpp"
#include "api/v1/mod.hpp"
#include "metrics/prometheus_store.hpp"

namespace api {

void add_standard_stages(ApiServer& server) {
    server.add_stage("API", [](StageContext& ctx) -> std::expected<void, std::string> {
        ctx.state.put(std::make_shared<tokenauth::AuthKeyProvider>(tokenauth::AuthKeyProvider{ctx.config.api.apikey}));
        ctx.state.put(std::make_shared<metrics::PrometheusStore>(metrics::PrometheusStore::global()));
        ctx.server.add_stage("API v1", v1::stage_api_v1);
        return {};
    });
}

}  // namespace api
