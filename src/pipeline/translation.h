#pragma once

// The translation service as the formatter sees it (implemented elsewhere).
// MessageProcessor works without one: names and texts then stay untranslated.

#include <QString>

#include <functional>
#include <memory>

namespace lumaris {

class Translator {
public:
    virtual ~Translator() = default;
    // The Chinese translation of `text`, or the text itself (trimmed) when no translation is
    // available. Implementations should not throw; if one does, the caller logs the error and
    // keeps the original text.
    virtual QString translate(const QString& text) = 0;
};

// How a MessageProcessor obtains its own service (each processor has one). The
// translation service registers a factory at start-up; without one, processors run without a
// service. A factory may throw: the processor logs "初始化翻译服务失败: {e}" and goes on.
using TranslatorFactory = std::function<std::shared_ptr<Translator>()>;
void set_translator_factory(TranslatorFactory factory);
TranslatorFactory translator_factory();

}  // namespace lumaris
