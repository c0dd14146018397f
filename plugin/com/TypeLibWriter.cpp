// Writes CorvaneTessline.tlb, the type library that the DLL carries as its
// TYPELIB 1 resource, through the system's own type-library writer
// (CreateTypeLib2). Run at build time under Wine:
//
//   corvane_typelib_writer.exe <output file>
//
// The library holds the control's interface, the interface of the other
// scripting objects, the event interface and the two classes, and nothing
// else: IDispatch, their base, is stdole2's, by reference. The objects
// answer for IDispatchEx at run time; no system type library describes
// IDispatchEx, so naming it as the base here would mean carrying a copy of
// it (and of IServiceProvider) in this library.
// The ids are those of CorvaneTesslineComIds.h, so the registration, the
// code and the library cannot disagree.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <string>
#include <vector>

#include "plugin/com/CorvaneTesslineComIds.h"

namespace {

struct Interface {
    const wchar_t* name;
    const wchar_t* doc;
    GUID iid;
    TYPEKIND kind;
    WORD flags;
};

struct Implemented {
    const wchar_t* name;
    int flags; // IMPLTYPEFLAG_*
};

struct CoClass {
    const wchar_t* name;
    const wchar_t* doc;
    CLSID clsid;
    WORD flags;
    std::vector<Implemented> interfaces;
};

// Both interfaces are dual interfaces without members of their own; every
// interface's base is IDispatch of stdole2.
const std::vector<Interface>& interfaces() {
    static const std::vector<Interface> list = {
        {L"IFBControl", L"CorvaneTessline Control Interface", IID_CorvaneTesslineIFBControl, TKIND_INTERFACE,
         TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE},
        {L"IFBComJavascriptObject", L"CorvaneTessline IComJavascriptObject Interface",
         IID_CorvaneTesslineIFBComJavascriptObject, TKIND_INTERFACE,
         TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE},
        {L"IFBComEventSource", L"CorvaneTessline IFBComEventSource Interface",
         DIID_CorvaneTesslineIFBComEventSource, TKIND_DISPATCH, TYPEFLAG_FDISPATCHABLE},
    };
    return list;
}

const std::vector<CoClass>& classes() {
    static const std::vector<CoClass> list = {
        {L"FBControl0", L"CorvaneTessline Control Class", CLSID_CorvaneTesslineControl,
         TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL,
         {{L"IFBControl", IMPLTYPEFLAG_FDEFAULT},
          {L"IFBComEventSource", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}}},
        {L"FBComJavascriptObject", L"CorvaneTessline ComJavascriptObject Class",
         CLSID_CorvaneTesslineComJavascriptObject, 0, {{L"IFBComJavascriptObject", IMPLTYPEFLAG_FDEFAULT}}},
    };
    return list;
}

// The order of the types in the library.
const wchar_t* const kOrder[] = {L"IFBControl", L"IFBComJavascriptObject", L"IFBComEventSource", L"FBControl0",
                                 L"FBComJavascriptObject"};

class Writer {
public:
    ~Writer() {
        for (auto& t : m_types)
            t.second->Release();
        if (m_stdole)
            m_stdole->Release();
        if (m_lib)
            m_lib->Release();
    }

    HRESULT write(const std::wstring& path) {
        HRESULT hr = LoadTypeLib(L"stdole2.tlb", &m_stdole);
        if (FAILED(hr))
            return fail("stdole2.tlb", hr);
        hr = CreateTypeLib2(SYS_WIN32, path.c_str(), &m_lib);
        if (FAILED(hr))
            return fail("CreateTypeLib2", hr);
        const wchar_t* libName = L"CorvaneTesslineLib";
        std::wstring libDoc = L"CorvaneTessline 1.0 Type Library";
        if (FAILED(hr = m_lib->SetName(const_cast<LPOLESTR>(libName))) ||
            FAILED(hr = m_lib->SetGuid(LIBID_CorvaneTesslineLib)) || FAILED(hr = m_lib->SetVersion(1, 0)) ||
            FAILED(hr = m_lib->SetLcid(LOCALE_NEUTRAL)) || FAILED(hr = m_lib->SetDocString(&libDoc[0])))
            return fail("library attributes", hr);

        // Every type made first, so that any may refer to any other.
        for (const wchar_t* name : kOrder) {
            TYPEKIND kind = TKIND_COCLASS;
            for (const Interface& i : interfaces())
                if (std::wstring(i.name) == name)
                    kind = i.kind;
            ICreateTypeInfo* info = nullptr;
            hr = m_lib->CreateTypeInfo(const_cast<LPOLESTR>(name), kind, &info);
            if (FAILED(hr))
                return fail("CreateTypeInfo", hr);
            m_types.emplace_back(name, info);
        }
        for (const Interface& i : interfaces())
            if (FAILED(hr = describe(i)))
                return hr;
        for (const CoClass& c : classes())
            if (FAILED(hr = describe(c)))
                return hr;
        for (auto& t : m_types)
            if (FAILED(hr = t.second->LayOut()))
                return fail("LayOut", hr);
        hr = m_lib->SaveAllChanges();
        return FAILED(hr) ? fail("SaveAllChanges", hr) : S_OK;
    }

private:
    static HRESULT fail(const char* what, HRESULT hr) {
        std::fprintf(stderr, "corvane_typelib_writer: %s failed (0x%08lx)\n", what, static_cast<unsigned long>(hr));
        return FAILED(hr) ? hr : E_FAIL;
    }

    ICreateTypeInfo* created(const std::wstring& name) {
        for (auto& t : m_types)
            if (t.first == name)
                return t.second;
        return nullptr;
    }

    // A reference from `from` to the type named: "stdole.X" is X of
    // stdole2.tlb, any other name a type of this library.
    HRESULT reference(ICreateTypeInfo* from, const std::wstring& name, HREFTYPE* ref) {
        ITypeInfo* target = nullptr;
        HRESULT hr;
        if (name.compare(0, 7, L"stdole.") == 0) {
            std::wstring plain = name.substr(7);
            ITypeInfo* found[1] = {};
            MEMBERID ids[1] = {};
            USHORT count = 1;
            hr = m_stdole->FindName(&plain[0], 0, found, ids, &count);
            if (FAILED(hr) || count != 1)
                return fail("stdole2 type look-up", FAILED(hr) ? hr : TYPE_E_ELEMENTNOTFOUND);
            target = found[0];
        } else {
            ICreateTypeInfo* local = created(name);
            if (!local)
                return fail("local type look-up", TYPE_E_ELEMENTNOTFOUND);
            hr = local->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(&target));
            if (FAILED(hr))
                return fail("ITypeInfo of a new type", hr);
        }
        hr = from->AddRefTypeInfo(target, ref);
        target->Release();
        return FAILED(hr) ? fail("AddRefTypeInfo", hr) : S_OK;
    }

    HRESULT describe(const Interface& i) {
        ICreateTypeInfo* info = created(i.name);
        HRESULT hr;
        if (FAILED(hr = info->SetGuid(i.iid)))
            return fail("SetGuid", hr);
        if (i.doc && FAILED(hr = info->SetDocString(const_cast<LPOLESTR>(i.doc))))
            return fail("SetDocString", hr);
        HREFTYPE base = 0;
        if (FAILED(hr = reference(info, L"stdole.IDispatch", &base)))
            return hr;
        if (FAILED(hr = info->AddImplType(0, base)))
            return fail("AddImplType", hr);
        if (FAILED(hr = info->SetTypeFlags(i.flags)))
            return fail("SetTypeFlags", hr);
        return S_OK;
    }

    HRESULT describe(const CoClass& c) {
        ICreateTypeInfo* info = created(c.name);
        HRESULT hr;
        if (FAILED(hr = info->SetGuid(c.clsid)) || FAILED(hr = info->SetDocString(const_cast<LPOLESTR>(c.doc))) ||
            FAILED(hr = info->SetTypeFlags(c.flags)))
            return fail("class attributes", hr);
        for (size_t n = 0; n < c.interfaces.size(); ++n) {
            HREFTYPE ref = 0;
            if (FAILED(hr = reference(info, c.interfaces[n].name, &ref)))
                return hr;
            if (FAILED(hr = info->AddImplType(UINT(n), ref)) ||
                FAILED(hr = info->SetImplTypeFlags(UINT(n), c.interfaces[n].flags)))
                return fail("class interface", hr);
        }
        return S_OK;
    }

    ITypeLib* m_stdole = nullptr;
    ICreateTypeLib2* m_lib = nullptr;
    std::vector<std::pair<std::wstring, ICreateTypeInfo*>> m_types;
};

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvane_typelib_writer <output .tlb>\n");
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // A library left by an earlier run would be written over only in part.
    DeleteFileW(argv[1]);
    HRESULT hr;
    {
        Writer writer;
        hr = writer.write(argv[1]);
    }
    CoUninitialize();
    if (FAILED(hr)) {
        DeleteFileW(argv[1]);
        return 1;
    }
    return 0;
}
