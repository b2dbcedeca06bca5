#pragma once

#include "adapters/base_adapter.h"

#include <functional>
#include <memory>

namespace lumaris {

// Adapter classes by name. Instances are created on demand for a connection, so nothing a
// switched-off provider needs is built at start-up.
class AdapterRegistry {
public:
    using Factory = std::function<std::unique_ptr<BaseAdapter>(const QString& source_name,
                                                               const QString& source_url)>;

    static AdapterRegistry& instance();

    void register_adapter(const QString& class_name, Factory factory);
    bool has(const QString& class_name) const;
    // Known and not abstract: create() gives an instance.
    bool can_create(const QString& class_name) const;
    QStringList class_names() const;
    // Null for an unknown or abstract class name.
    std::unique_ptr<BaseAdapter> create(const QString& class_name, const QString& source_name,
                                        const QString& source_url) const;

private:
    AdapterRegistry();
    std::vector<std::pair<QString, Factory>> factories_;
};

}  // namespace lumaris
