// The demo: a short page session in the in-process host. The page makes a
// scripting object, lists its members, calls them, reads an exception and
// receives an event from a worker thread.
#include <cstdio>
#include <string>

#include "framework/MethodConverter.h"
#include "framework/variant.h"
#include "tests/support/InProcessHost.h"
#include "tests/support/SampleObject.h"

namespace {

std::string show(const FB::variant& v) {
    if (v.empty())
        return "undefined";
    if (v.is_of_type<std::string>() || v.is_of_type<std::wstring>())
        return "\"" + v.convert_cast<std::string>() + "\"";
    return v.convert_cast<std::string>();
}

void call(FB::JSAPI& object, const std::string& name, const FB::VariantList& args, const std::string& shown) {
    try {
        std::printf("page> %s(%s) = %s\n", name.c_str(), shown.c_str(), show(object.Invoke(name, args)).c_str());
    } catch (const FB::script_error& e) {
        std::printf("page> %s(%s) raised \"%s\"\n", name.c_str(), shown.c_str(), e.what());
    }
}

} // namespace

int main() {
    auto host = test::InProcessHost::create();
    auto object = std::make_shared<test::SampleObject>(host);

    std::printf("members:");
    for (const std::string& name : object->getMemberNames())
        std::printf(" %s", name.c_str());
    std::printf("\n");

    std::printf("page> version = %s\n", show(object->GetProperty("version")).c_str());
    object->SetProperty("version", 7);
    std::printf("page> version = 7; version = %s\n", show(object->GetProperty("version")).c_str());
    call(*object, "echo", {42}, "42");
    call(*object, "add", {2, 2.9}, "2, 2.9");
    call(*object, "length", {std::string("gr\xC3\xBC\xC3\x9F" "e")}, "\"gr\xC3\xBC\xC3\x9F" "e\"");
    call(*object, "add", {1}, "1");
    call(*object, "add", {1, std::string("x")}, "1, \"x\"");
    call(*object, "Echo", {}, "");
    call(*object, "getLastException", {}, "");

    auto callback = host->makeCallback();
    call(*object, "later", {3, FB::variant(callback), std::string("hello")}, "3, callback, \"hello\"");
    if (auto event = callback->next()) {
        std::printf("event> %s(", event->method.c_str());
        const auto texts = event->texts();
        for (size_t i = 0; i < texts.size(); ++i)
            std::printf("%s%s", i ? ", " : "", texts[i].c_str());
        std::printf(")\n");
    } else {
        std::printf("no event arrived\n");
        return 1;
    }
    for (const std::string& line : host->console()->lines())
        std::printf("console> %s\n", line.c_str());

    host->shutdown();
    return 0;
}
