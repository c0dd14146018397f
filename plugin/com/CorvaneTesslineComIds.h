// The COM identity of Corvane Tessline: chosen once, kept for every build.
// The type library is written from this file (TypeLibWriter.cpp), so the
// library, the registration and the code share one set of ids.
#pragma once

#include <windows.h>

// FBControl0, the ActiveX control: {B69CB2E9-AC12-4CFC-85C4-4608CDAD2DB6}
constexpr CLSID CLSID_CorvaneTesslineControl = {
    0xb69cb2e9, 0xac12, 0x4cfc, {0x85, 0xc4, 0x46, 0x08, 0xcd, 0xad, 0x2d, 0xb6}};
// CorvaneTesslineLib: {CA468642-BE7A-4308-B790-53C96C4BC11A}
constexpr GUID LIBID_CorvaneTesslineLib = {
    0xca468642, 0xbe7a, 0x4308, {0xb7, 0x90, 0x53, 0xc9, 0x6c, 0x4b, 0xc1, 0x1a}};
// The application id: {E07F0CAA-EFC1-484B-9724-1F48C52F7A0B}
constexpr GUID APPID_CorvaneTessline = {
    0xe07f0caa, 0xefc1, 0x484b, {0x97, 0x24, 0x1f, 0x48, 0xc5, 0x2f, 0x7a, 0x0b}};
// IFBControl: {407F866F-4873-4B30-B400-FFB869073F21}
constexpr IID IID_CorvaneTesslineIFBControl = {
    0x407f866f, 0x4873, 0x4b30, {0xb4, 0x00, 0xff, 0xb8, 0x69, 0x07, 0x3f, 0x21}};
// IFBComJavascriptObject: {F5828001-DD60-4F62-B84B-DEEBDE127A6C}
constexpr IID IID_CorvaneTesslineIFBComJavascriptObject = {
    0xf5828001, 0xdd60, 0x4f62, {0xb8, 0x4b, 0xde, 0xeb, 0xde, 0x12, 0x7a, 0x6c}};
// IFBComEventSource: {253A275B-D11A-412E-B8B4-BC15C0421E9A}
constexpr IID DIID_CorvaneTesslineIFBComEventSource = {
    0x253a275b, 0xd11a, 0x412e, {0xb8, 0xb4, 0xbc, 0x15, 0xc0, 0x42, 0x1e, 0x9a}};
// FBComJavascriptObject: {B5DD10F0-8FA2-44FA-8E24-38C2EE01F9E6}
constexpr CLSID CLSID_CorvaneTesslineComJavascriptObject = {
    0xb5dd10f0, 0x8fa2, 0x44fa, {0x8e, 0x24, 0x38, 0xc2, 0xee, 0x01, 0xf9, 0xe6}};

// The ProgIDs and the plug-in id under Software\MozillaPlugins.
#define CORVANE_PROGID L"Corvane.CorvaneTessline"
#define CORVANE_PROGID_VERSIONED L"Corvane.CorvaneTessline.1"
#define CORVANE_PLUGIN_ID "corvane.com/CorvaneTessline"
// The registration setting: the sites on which Internet Explorer may run
// the control, separated by ";".
#define CORVANE_ALLOWED_SITES_VARIABLE "CORVANE_TESSLINE_IE_SITES"
