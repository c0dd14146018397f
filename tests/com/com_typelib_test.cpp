// The type library that npCorvaneTessline.dll carries, loaded from the DLL
// as a host loads it: the library's attributes, exactly the five types it
// describes, and for each its kind, flags, base interface (IDispatch of
// stdole2, found through its import), its members and the interfaces of
// the classes.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "plugin/com/CorvaneTesslineComIds.h"
#include "tests/com/DllPath.h"

namespace {

const GUID kLIBID_stdole2 = {0x00020430, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

std::string narrow(const std::wstring& w) {
    return std::string(w.begin(), w.end());
}

std::wstring guidText(const GUID& g) {
    wchar_t buffer[40] = {};
    StringFromGUID2(g, buffer, 40);
    return buffer;
}

// Name and help text of a type (MEMBERID_NIL) or of a member.
std::wstring documentation(ITypeInfo* info, MEMBERID id = MEMBERID_NIL) {
    BSTR name = nullptr, text = nullptr;
    info->GetDocumentation(id, &name, &text, nullptr, nullptr);
    std::wstring out = std::wstring(name ? name : L"") + L"|" + (text ? text : L"");
    SysFreeString(name);
    SysFreeString(text);
    return out;
}

struct Attr {
    explicit Attr(ITypeInfo* info) : m_info(info) { EXPECT_EQ(info->GetTypeAttr(&m_attr), S_OK); }
    ~Attr() {
        if (m_attr)
            m_info->ReleaseTypeAttr(m_attr);
    }
    const TYPEATTR* operator->() const { return m_attr; }
    ITypeInfo* m_info;
    TYPEATTR* m_attr = nullptr;
};

// The type that implementation slot `index` of `info` refers to (-1: the
// interface half of a dual interface).
ITypeInfo* implemented(ITypeInfo* info, UINT index) {
    HREFTYPE ref = 0;
    EXPECT_EQ(info->GetRefTypeOfImplType(index, &ref), S_OK);
    ITypeInfo* target = nullptr;
    EXPECT_EQ(info->GetRefTypeInfo(ref, &target), S_OK);
    return target;
}

// The library a type lives in, and its index there.
GUID containingLibrary(ITypeInfo* info) {
    ITypeLib* lib = nullptr;
    UINT index = 0;
    GUID out = GUID_NULL;
    if (SUCCEEDED(info->GetContainingTypeLib(&lib, &index)) && lib) {
        TLIBATTR* attr = nullptr;
        if (SUCCEEDED(lib->GetLibAttr(&attr))) {
            out = attr->guid;
            lib->ReleaseTLibAttr(attr);
        }
        lib->Release();
    }
    return out;
}

// Checks that the only base of `info` is IDispatch of stdole2: the real
// interface, reached through the library's import of stdole2.
void expectIDispatchBase(ITypeInfo* info, const std::string& what) {
    SCOPED_TRACE(what);
    Attr attr(info);
    ASSERT_EQ(attr->cImplTypes, 1);
    ITypeInfo* base = implemented(info, 0);
    ASSERT_TRUE(base);
    Attr baseAttr(base);
    EXPECT_EQ(baseAttr->typekind, TKIND_INTERFACE);
    EXPECT_TRUE(IsEqualGUID(baseAttr->guid, IID_IDispatch)) << narrow(guidText(baseAttr->guid));
    EXPECT_EQ(documentation(base).substr(0, 10), L"IDispatch|");
    EXPECT_TRUE(IsEqualGUID(containingLibrary(base), kLIBID_stdole2)) << narrow(guidText(containingLibrary(base)));
    EXPECT_EQ(baseAttr->cbSizeVft, 7 * sizeof(void*));
    base->Release();
}

// The functions of a dispatch form: a loader may list the seven inherited
// from IUnknown and IDispatch (restricted, at their vtable member ids);
// nothing of the interface's own.
void expectOnlyInheritedDispatchMembers(ITypeInfo* info, const std::string& what) {
    SCOPED_TRACE(what);
    Attr attr(info);
    EXPECT_EQ(attr->cVars, 0);
    EXPECT_EQ(attr->cbSizeVft, 7 * sizeof(void*));
    struct Inherited {
        MEMBERID id;
        std::wstring name;
        SHORT params;
    };
    const std::vector<Inherited> inherited = {
        {0x60000000, L"QueryInterface", 2},  {0x60000001, L"AddRef", 0},      {0x60000002, L"Release", 0},
        {0x60010000, L"GetTypeInfoCount", 1}, {0x60010001, L"GetTypeInfo", 3}, {0x60010002, L"GetIDsOfNames", 5},
        {0x60010003, L"Invoke", 8}};
    ASSERT_TRUE(attr->cFuncs == 0 || attr->cFuncs == inherited.size()) << attr->cFuncs;
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* f = nullptr;
        ASSERT_EQ(info->GetFuncDesc(i, &f), S_OK);
        EXPECT_EQ(f->memid, inherited[i].id);
        EXPECT_EQ(documentation(info, f->memid), inherited[i].name + L"|");
        EXPECT_EQ(f->cParams, inherited[i].params);
        EXPECT_EQ(f->funckind, FUNC_DISPATCH);
        EXPECT_EQ(f->invkind, INVOKE_FUNC);
        EXPECT_TRUE(f->wFuncFlags & FUNCFLAG_FRESTRICTED);
        info->ReleaseFuncDesc(f);
    }
}

class TypeLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(LoadTypeLibEx(comtest::dllPath().c_str(), REGKIND_NONE, &lib), S_OK);
    }
    void TearDown() override {
        if (lib)
            lib->Release();
    }
    ITypeInfo* type(const GUID& guid) {
        ITypeInfo* info = nullptr;
        EXPECT_EQ(lib->GetTypeInfoOfGuid(guid, &info), S_OK) << narrow(guidText(guid));
        return info;
    }
    ITypeLib* lib = nullptr;
};

} // namespace

TEST_F(TypeLibrary, AttributesAndExactlyTheFiveTypes) {
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_CorvaneTesslineLib)) << narrow(guidText(attr->guid));
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    EXPECT_EQ(attr->syskind, SYS_WIN32);
    EXPECT_EQ(attr->lcid, 0u);
    lib->ReleaseTLibAttr(attr);

    BSTR name = nullptr, text = nullptr;
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &text, nullptr, nullptr), S_OK);
    EXPECT_STREQ(name, L"CorvaneTesslineLib");
    EXPECT_STREQ(text, L"CorvaneTessline 1.0 Type Library");
    SysFreeString(name);
    SysFreeString(text);

    struct Expected {
        std::wstring doc;
        GUID guid;
        TYPEKIND kind;
    };
    const std::vector<Expected> expected = {
        {L"IFBControl|CorvaneTessline Control Interface", IID_CorvaneTesslineIFBControl, TKIND_DISPATCH},
        {L"IFBComJavascriptObject|CorvaneTessline IComJavascriptObject Interface",
         IID_CorvaneTesslineIFBComJavascriptObject, TKIND_DISPATCH},
        {L"IFBComEventSource|CorvaneTessline IFBComEventSource Interface", DIID_CorvaneTesslineIFBComEventSource,
         TKIND_DISPATCH},
        {L"FBControl0|CorvaneTessline Control Class", CLSID_CorvaneTesslineControl, TKIND_COCLASS},
        {L"FBComJavascriptObject|CorvaneTessline ComJavascriptObject Class", CLSID_CorvaneTesslineComJavascriptObject,
         TKIND_COCLASS},
    };
    // Nothing else: no base interfaces, aliases or records of its own.
    ASSERT_EQ(lib->GetTypeInfoCount(), expected.size());
    for (UINT i = 0; i < expected.size(); ++i) {
        ITypeInfo* info = nullptr;
        ASSERT_EQ(lib->GetTypeInfo(i, &info), S_OK);
        EXPECT_EQ(documentation(info), expected[i].doc);
        Attr a(info);
        EXPECT_TRUE(IsEqualGUID(a->guid, expected[i].guid)) << narrow(expected[i].doc);
        EXPECT_EQ(a->typekind, expected[i].kind) << narrow(expected[i].doc);
        TYPEKIND kind = TKIND_MAX;
        EXPECT_EQ(lib->GetTypeInfoType(i, &kind), S_OK);
        EXPECT_EQ(kind, expected[i].kind);
        info->Release();
    }
}

TEST_F(TypeLibrary, DualInterfacesOnIDispatchWithoutMembersOfTheirOwn) {
    for (const auto& entry : {std::make_pair(IID_CorvaneTesslineIFBControl, std::string("IFBControl")),
                              std::make_pair(IID_CorvaneTesslineIFBComJavascriptObject,
                                             std::string("IFBComJavascriptObject"))}) {
        SCOPED_TRACE(entry.second);
        ITypeInfo* dispatch = type(entry.first);
        ASSERT_TRUE(dispatch);
        {
            Attr a(dispatch);
            EXPECT_EQ(a->typekind, TKIND_DISPATCH);
            EXPECT_TRUE(a->wTypeFlags & TYPEFLAG_FDUAL);
            EXPECT_TRUE(a->wTypeFlags & TYPEFLAG_FDISPATCHABLE);
            EXPECT_FALSE(a->wTypeFlags & (TYPEFLAG_FHIDDEN | TYPEFLAG_FRESTRICTED | TYPEFLAG_FCANCREATE));
        }
        expectIDispatchBase(dispatch, "dispatch form");
        expectOnlyInheritedDispatchMembers(dispatch, "dispatch form");

        // The vtable half: an interface on IDispatch with nothing added.
        ITypeInfo* vtable = implemented(dispatch, UINT(-1));
        ASSERT_TRUE(vtable);
        {
            Attr a(vtable);
            EXPECT_EQ(a->typekind, TKIND_INTERFACE);
            EXPECT_TRUE(IsEqualGUID(a->guid, entry.first));
            EXPECT_TRUE(a->wTypeFlags & TYPEFLAG_FDUAL);
            EXPECT_TRUE(a->wTypeFlags & TYPEFLAG_FOLEAUTOMATION);
            EXPECT_EQ(a->cFuncs, 0);
            EXPECT_EQ(a->cVars, 0);
            EXPECT_EQ(a->cbSizeVft, 7 * sizeof(void*));
        }
        expectIDispatchBase(vtable, "vtable form");
        vtable->Release();
        dispatch->Release();
    }
}

TEST_F(TypeLibrary, EventSourceIsAPureDispatchInterface) {
    ITypeInfo* events = type(DIID_CorvaneTesslineIFBComEventSource);
    ASSERT_TRUE(events);
    {
        Attr a(events);
        EXPECT_EQ(a->typekind, TKIND_DISPATCH);
        EXPECT_FALSE(a->wTypeFlags & TYPEFLAG_FDUAL);
        EXPECT_FALSE(a->wTypeFlags & (TYPEFLAG_FHIDDEN | TYPEFLAG_FRESTRICTED | TYPEFLAG_FCANCREATE));
    }
    expectIDispatchBase(events, "IFBComEventSource");
    expectOnlyInheritedDispatchMembers(events, "IFBComEventSource");
    // No vtable half.
    HREFTYPE ref = 0;
    EXPECT_NE(events->GetRefTypeOfImplType(UINT(-1), &ref), S_OK);
    events->Release();
}

TEST_F(TypeLibrary, ClassesAndTheirInterfaces) {
    struct Slot {
        GUID iid;
        int flags;
    };
    struct Expected {
        std::string name;
        GUID clsid;
        bool creatable;
        bool control;
        std::vector<Slot> slots;
    };
    for (const Expected& e : {
             Expected{"FBControl0", CLSID_CorvaneTesslineControl, true, true,
                      {{IID_CorvaneTesslineIFBControl, IMPLTYPEFLAG_FDEFAULT},
                       {DIID_CorvaneTesslineIFBComEventSource, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}}},
             Expected{"FBComJavascriptObject", CLSID_CorvaneTesslineComJavascriptObject, false, false,
                      {{IID_CorvaneTesslineIFBComJavascriptObject, IMPLTYPEFLAG_FDEFAULT}}},
         }) {
        SCOPED_TRACE(e.name);
        ITypeInfo* info = type(e.clsid);
        ASSERT_TRUE(info);
        {
            Attr a(info);
            EXPECT_EQ(a->typekind, TKIND_COCLASS);
            EXPECT_EQ(bool(a->wTypeFlags & TYPEFLAG_FCANCREATE), e.creatable);
            EXPECT_EQ(bool(a->wTypeFlags & TYPEFLAG_FCONTROL), e.control);
            EXPECT_FALSE(a->wTypeFlags & (TYPEFLAG_FHIDDEN | TYPEFLAG_FRESTRICTED));
            EXPECT_EQ(a->cFuncs, 0);
            EXPECT_EQ(a->cVars, 0);
            ASSERT_EQ(size_t(a->cImplTypes), e.slots.size());
        }
        for (UINT i = 0; i < e.slots.size(); ++i) {
            INT flags = 0;
            EXPECT_EQ(info->GetImplTypeFlags(i, &flags), S_OK);
            EXPECT_EQ(flags, e.slots[i].flags) << i;
            ITypeInfo* target = implemented(info, i);
            ASSERT_TRUE(target);
            Attr t(target);
            EXPECT_TRUE(IsEqualGUID(t->guid, e.slots[i].iid)) << i;
            // Our own interface, in this library.
            EXPECT_TRUE(IsEqualGUID(containingLibrary(target), LIBID_CorvaneTesslineLib)) << i;
            target->Release();
        }
        info->Release();
    }
}
