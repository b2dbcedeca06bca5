/*
 * Keeps adapter factories as name/factory pairs in registration order, in one process-wide
 * registry built on the first call to instance(). Registering a name again replaces its factory
 * but keeps its original position in class_names. A null factory marks a name as known but not
 * creatable: has reports true, can_create reports false and create returns null.
 */
#include "adapters/adapter_registry.h"

#include <QStringList>

namespace lumaris {

// Each provider file adds its classes here as it lands.
void register_builtin_adapters(AdapterRegistry& registry);

AdapterRegistry& AdapterRegistry::instance() {
    // A function-local static, so it is built once on first use, and C++ makes that initialisation
    // thread-safe.
    static AdapterRegistry registry;
    return registry;
}

AdapterRegistry::AdapterRegistry() {
    // Registered before the built-ins, so it comes first in class_names.
    register_adapter(QStringLiteral("BaseAdapter"), nullptr);  // abstract: known, never created
    register_builtin_adapters(*this);
}

void AdapterRegistry::register_adapter(const QString& class_name, Factory factory) {
    // A linear search over a short vector, which also preserves registration order.
    for (auto& [name, f] : factories_) {
        if (name == class_name) {
            f = std::move(factory);
            return;
        }
    }
    factories_.emplace_back(class_name, std::move(factory));
}

bool AdapterRegistry::has(const QString& class_name) const {
    for (const auto& [name, f] : factories_) {
        if (name == class_name) {
            return true;
        }
    }
    return false;
}

bool AdapterRegistry::can_create(const QString& class_name) const {
    for (const auto& [name, f] : factories_) {
        if (name == class_name) {
            return static_cast<bool>(f);
        }
    }
    return false;
}

QStringList AdapterRegistry::class_names() const {
    QStringList names;
    for (const auto& [name, f] : factories_) {
        names << name;
    }
    return names;
}

std::unique_ptr<BaseAdapter> AdapterRegistry::create(const QString& class_name,
                                                     const QString& source_name,
                                                     const QString& source_url) const {
    for (const auto& [name, f] : factories_) {
        if (name == class_name && f) {
            return f(source_name, source_url);
        }
    }
    return nullptr;
}

}  // namespace lumaris
