// Writes the seeds of the value and message fuzzers with the transport's
// own writers, so that they always match the current format.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "TransportLib.h"
#include "platform/com/rpc/Connection.h"
#include "platform/com/rpc/Messages.h"

using namespace orvrpc;

namespace {

// Saves the body `w` holds, after `prefix`.
void SaveSeed(const std::string& dir, const char* name, Writer& w, const std::string& prefix = "") {
  // Finish frames the bytes as a request, and the header is cut off. The seed is the prefix
  // followed by the body alone.
  std::string& frame = w.Finish(FrameKind::kRequest, 0);
  std::string body = prefix + frame.substr(kFrameHeaderSize);
  // A file that cannot be opened is skipped without notice.
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f) return;
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
}

// Values as a request or a reply carries them.
void WriteValueSeeds(const std::string& dir, Connection& c) {
  // One VARIANT is reused; VariantClear frees its contents between uses.
  VARIANT v;
  VariantInit(&v);
  {
    Writer w;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"MSFT");
    c.WriteVariant(w, v);
    VariantClear(&v);
    v.vt = VT_BSTR;  // null
    c.WriteVariant(w, v);
    v.vt = VT_R8;
    v.dblVal = 1.5;
    c.WriteVariant(w, v);
    // Three values in a row: a string, a null string and a double.
    SaveSeed(dir, "scalars", w);
  }
  {
    Writer w;
    // Lower bound 5, two elements. Only index 5 is set, so index 6 stays a null BSTR.
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 5, 2);
    LONG i = 5;
    BSTR s = SysAllocString(u"a");
    SafeArrayPutElement(sa, &i, s);
    SysFreeString(s);
    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = sa;
    c.WriteVariant(w, v);
    VariantClear(&v);
    // A one-element VARIANT array whose element stays VT_EMPTY.
    SAFEARRAY* nested = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = nested;
    c.WriteVariant(w, v);
    VariantClear(&v);
    SaveSeed(dir, "arrays", w);
  }
  {
    // Strings in nested arrays, more in memory than the fuzzer's small bound.
    Writer w;
    // 40 inner arrays of four slots each, 160 slots in all, holding one string each at index 1.
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 40);
    for (LONG i = 0; i < 40; ++i) {
      VARIANT e;
      VariantInit(&e);
      e.vt = VT_ARRAY | VT_BSTR;
      e.parray = SafeArrayCreateVector(VT_BSTR, 0, 4);
      LONG k = 1;
      BSTR s = SysAllocString(u"IBM");
      SafeArrayPutElement(e.parray, &k, s);
      SysFreeString(s);
      // PutElement stores a copy of e, so e is cleared afterwards.
      SafeArrayPutElement(outer, &i, &e);
      VariantClear(&e);
    }
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = outer;
    c.WriteVariant(w, v);
    VariantClear(&v);
    SaveSeed(dir, "large", w);
  }
  {
    Writer w;
    // Built by hand in the order type, flag byte, the value 7, then the interface GUID.
    w.U16(VT_DISPATCH);
    w.U8(1);  // a reference of the sender's
    w.U64(7);
    WriteGuid(w, IID_IDispatch);
    SaveSeed(dir, "reference", w);
  }
  {
    Writer w;
    w.U16(VT_DISPATCH);
    w.U8(3);  // a reference of the sender's that names another interface
    w.U64(7);
    WriteGuid(w, IID_IDispatch);
    w.U8(1);
    WriteGuid(w, IID_ICursor);
    SaveSeed(dir, "reference_naming", w);
  }
  {
    // A reference that carries its rows, as an event's cursor comes: two
    // rows, each reader's values by their types, one reader failing.
    const orvcom::InterfaceInfo* info = orvcom::FindInterfaceInfo(IID_IRows);
    Writer w;
    w.U16(VT_DISPATCH);
    w.U8(4);
    w.U64(7);
    WriteGuid(w, IID_IDispatch);
    w.U8(1);
    WriteGuid(w, IID_IRows);
    w.U8(1);  // the rows follow
    WriteGuid(w, IID_IRows);
    w.U32(2);
    w.U32(1);
    std::vector<uint16_t> readers;
    uint16_t step = 0;
    for (uint16_t i = 0; i < info->memberCount; ++i) {
      const orvcom::MemberInfo& m = info->members[i];
      bool reader = m.paramCount != 0;
      for (unsigned k = 0; k < m.paramCount; ++k)
        if (m.params[k].flags & orvcom::kParamIn) reader = false;
      if (std::string(m.name) == "Next") {
        step = i;
      } else if (reader) {
        readers.push_back(i);
      }
    }
    w.U16(step);
    w.U16(static_cast<uint16_t>(readers.size()));
    for (uint16_t index : readers) w.U16(index);
    for (int row = 0; row < 2; ++row) {
      for (size_t i = 0; i < readers.size(); ++i) {
        const orvcom::MemberInfo& m = info->members[readers[i]];
        if (row == 1 && i == 0) {
          w.U8(0);
          w.I32(E_OUTOFMEMORY);
          continue;
        }
        w.U8(1);
        for (unsigned k = 0; k < m.paramCount; ++k) {
          switch (m.params[k].vt) {
            // Any other type writes nothing, so such a reader carries no value bytes.
            case VT_BSTR: w.Str16(u"AB", 2, false); break;
            case VT_R8: w.F64(1.25 + row); break;
            case VT_I4: w.I32(100 + row); break;
            case VT_BOOL: w.I16(VARIANT_TRUE); break;
            default: break;
          }
        }
      }
    }
    SaveSeed(dir, "reference_rows", w);
  }
  {
    Writer w;
    // Puts an error info carrying only a description on the thread, for WriteErrorInfo to pick up.
    ICreateErrorInfo* create = nullptr;
    CreateErrorInfo(&create);
    std::u16string d = u"no data";
    create->SetDescription(&d[0]);
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    SetErrorInfo(0, info);
    info->Release();
    create->Release();
    WriteErrorInfo(w);
    SaveSeed(dir, "errorinfo", w);
  }
}

// A byte that picks the reader, then a body.
void WriteMessageSeeds(const std::string& dir, Connection& c) {
  const orvcom::InterfaceInfo* probe = orvcom::InterfaceInfoOf<IProbe>::Get();

  {
    // IProbe::Echo(text, [out] wasNull, [out, retval] copy)
    Writer w;
    BSTR text = SysAllocString(u"MSFT");
    VARIANT_BOOL wasNull;
    BSTR copy;
    // One pointer per Echo parameter, in parameter order, for member 0 on the value 7.
    void* args[] = {&text, &wasNull, &copy};
    msg::Call::WriteRequest(w, c, 7, probe, 0, args);
    SysFreeString(text);
    // Each message seed opens with one byte choosing the reader. Requests use 0 here, and the
    // replies below use 1 to 5.
    SaveSeed(dir, "call", w, std::string(1, char(0)));
  }
  {
    Writer w;
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    LONG held = 3;
    args[0].vt = VT_BYREF | VT_I4;
    args[0].plVal = &held;
    args[1].vt = VT_BSTR;
    args[1].bstrVal = SysAllocString(u"IBM");
    DISPID named = 1;
    // Two arguments, one of them named. The named DISPID 1 belongs to args[0], the by-reference
    // long.
    DISPPARAMS params{args, &named, 2, 1};
    msg::Invoke::WriteRequest(w, c, 7, IID_IProbe, 4, IID_NULL, 0, DISPATCH_METHOD, params, true, true);
    // args[0] points at a local, so only the string is freed.
    VariantClear(&args[1]);
    SaveSeed(dir, "invoke", w, std::string(1, char(0)));
  }
  {
    Writer w;
    OLECHAR name[] = u"Echo";
    LPOLESTR names[] = {name};
    msg::GetIDsOfNames::WriteRequest(w, 7, IID_IProbe, IID_NULL, 0, names, 1);
    SaveSeed(dir, "names", w, std::string(1, char(0)));
  }
  {
    Writer w;
    msg::LockServer::WriteRequest(w, 1, TRUE);
    SaveSeed(dir, "lock", w, std::string(1, char(0)));
  }
  {
    Writer w;
    msg::BeginReply(w);
    w.U32(42);
    msg::FinishReply(w, E_FAIL);
    SaveSeed(dir, "reply", w, std::string(1, char(1)));
  }
  {
    // The Echo's outs: wasNull, then the copy.
    Writer w;
    w.U16(0);  // member index
    // One slot per Echo parameter. Only slot 1, wasNull, is filled, and the copy travels as
    // result.
    VARIANT outs[3], result;
    for (auto& v : outs) VariantInit(&v);
    VariantInit(&result);
    outs[1].vt = VT_BOOL;
    outs[1].boolVal = VARIANT_TRUE;
    result.vt = VT_BSTR;
    result.bstrVal = SysAllocString(u"MSFT");
    msg::Call::WriteReply(w, c, probe->members[0], outs, result);
    VariantClear(&result);
    SaveSeed(dir, "call_reply", w, std::string(1, char(2)));
  }
  {
    Writer w;
    EXCEPINFO ei{};
    ei.bstrDescription = SysAllocString(u"no data");
    msg::Invoke::WriteOutcome(w, true, ei, 1);
    SysFreeString(ei.bstrDescription);
    SaveSeed(dir, "invoke_exception", w, std::string(1, char(4)));
  }
  {
    Writer w;
    EXCEPINFO ei{};
    msg::Invoke::WriteOutcome(w, false, ei, 0);
    // After a successful outcome: a 1, then three values, the result and two by-reference values.
    w.U8(1);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = 2.5;
    c.WriteVariant(w, v);  // the result
    c.WriteVariant(w, v);  // the first reference
    v.vt = VT_BSTR;
    v.bstrVal = nullptr;
    c.WriteVariant(w, v);  // the second
    SaveSeed(dir, "invoke_reply", w, std::string(1, char(3)));
  }
  {
    Writer w;
    msg::GetIDsOfNames::WriteReply(w, {1, 2, 3});
    SaveSeed(dir, "names_reply", w, std::string(1, char(5)));
  }
}

}  // namespace

// transport_seeds VALUE_DIR MESSAGE_DIR
int main(int argc, char** argv) {
  // Returns 2 on wrong usage and 1 if a directory cannot be made.
  if (argc != 3) return 2;
  const std::string values = argv[1], messages = argv[2];
  for (const std::string& dir : {values, messages}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return 1;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  UniqueFd a, b;
  // The writers need a started connection. Its peer end b is never served, only kept open until
  // exit.
  MakeSocketPair(&a, &b);
  std::shared_ptr<Connection> c = Connection::Start(std::move(a), nullptr, "seeds");
  WriteValueSeeds(values, *c);
  WriteMessageSeeds(messages, *c);
  c->Close();
  // Waits up to 5 s, and the result is ignored.
  c->WaitClosed(std::chrono::seconds(5));
  return 0;
}
