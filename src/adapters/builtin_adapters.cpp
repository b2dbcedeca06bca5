/*
 * Fills the adapter registry with the built-in adapter classes, each registered under its class
 * name with a factory that builds a new instance from a source name and URL. Registration only
 * stores the factories; no adapter is constructed until the registry's create is called for that
 * name.
 */
#include "adapters/adapter_registry.h"
#include "adapters/custom_adapter.h"
#include "adapters/eqsc_adapter.h"
#include "adapters/kovra_adapter.h"
#include "adapters/nowquake_adapter.h"
#include "adapters/openquake_adapter.h"
#include "adapters/p2pquake_adapter.h"
#include "adapters/talvo_project_adapter.h"
#include "adapters/talvo_typhoon_adapter.h"
#include "adapters/whews_adapter.h"
#include "adapters/wolfx_adapter.h"

namespace lumaris {

namespace {

// One factory per class: a captureless lambda that returns std::make_unique of that adapter, which
// converts to the registry's unique_ptr<BaseAdapter>.
template <class Adapter>
AdapterRegistry::Factory factory() {
    return [](const QString& source_name, const QString& source_url) {
        return std::make_unique<Adapter>(source_name, source_url);
    };
}

}  // namespace

// Called from the registry's constructor after the abstract BaseAdapter entry, so these names
// follow it in class_names in the order listed. A name registered twice would keep its first
// position but take the later factory.
void register_builtin_adapters(AdapterRegistry& registry) {
    registry.register_adapter(QStringLiteral("P2PQuakeAdapter"), factory<P2PQuakeAdapter>());
    registry.register_adapter(QStringLiteral("P2PQuakeTsunamiAdapter"),
                              factory<P2PQuakeTsunamiAdapter>());
    registry.register_adapter(QStringLiteral("P2PQuakeWebSocketAdapter"),
                              factory<P2PQuakeWebSocketAdapter>());
    registry.register_adapter(QStringLiteral("P2PQuakeEEWAdapter"), factory<P2PQuakeEEWAdapter>());
    registry.register_adapter(QStringLiteral("WolfxAdapter"), factory<WolfxAdapter>());
    registry.register_adapter(QStringLiteral("CustomAdapter"), factory<CustomAdapter>());
    registry.register_adapter(QStringLiteral("OpenQuakeApiAdapter"),
                              factory<OpenQuakeApiAdapter>());
    registry.register_adapter(QStringLiteral("TalvoTyphoonHttpAdapter"),
                              factory<TalvoTyphoonHttpAdapter>());
    registry.register_adapter(QStringLiteral("KovraAdapter"), factory<KovraAdapter>());
    registry.register_adapter(QStringLiteral("WhewsAdapter"), factory<WhewsAdapter>());
    registry.register_adapter(QStringLiteral("TalvoProjectAdapter"),
                              factory<TalvoProjectAdapter>());
    registry.register_adapter(QStringLiteral("NowquakeCencintAdapter"),
                              factory<NowquakeCencintAdapter>());
    registry.register_adapter(QStringLiteral("EqscAdapter"), factory<EqscAdapter>());
}

}  // namespace lumaris
