// The ASN.1 control message bodies on the eSNACC runtime: BER encoding and
// decoding, copying, printing, and the decoding entry points.
//
// Every component is decoded through the guards below rather than straight by
// the runtime: the runtime allocates an INTEGER's content before it checks
// that the data holds it, and its constructed OCTET STRING reader does not
// bound its segments, so a hostile length could exhaust memory or read out of
// bounds. The guards check each length against the unread data first and
// read constructed OCTET STRINGs themselves.
#include "zeph_com_asn.h"

#include <new>
#include <ostream>
#include <string>

#include "zeph_com_counters.h"
#include "zeph_com_diag.h"
#include "zeph_com_msg.h"

using SNACC::AsnBuf;
using SNACC::AsnInt;
using SNACC::AsnLen;
using SNACC::AsnOcts;
using SNACC::AsnTag;

// Decoding errors are raised as pointers to a new CSM_Exception; whoever
// catches one deletes it. The decoding entry points below do.
// Raises one of the tabled decoding errors where it is detected.
#define ZEPH_ASN_RAISE(code, message) throw new CSM_Exception((code), __LINE__, "", __FILE__, (message))

CSM_Exception::CSM_Exception(long code, long line, const char* context, const char* file,
                             const char* message) noexcept
    : SNACC::SnaccException(file, line, context, message, code), line_(line) {
  try {
    context_ = context ? context : "";
    file_ = file ? file : "";
    message_ = message ? message : "";
  } catch (...) {
    // Out of memory while building the error: keep the code and line.
  }
  PointStackAtOwnStrings();
}

// The runtime's call stack keeps bare pointers; point its first entry at this
// object's own copies so that it never refers to a caller's temporary.
void CSM_Exception::PointStackAtOwnStrings() {
  stack[0].file = file_.c_str();
  stack[0].function = context_.c_str();
}

CSM_Exception::CSM_Exception(const CSM_Exception& other)
    : SNACC::SnaccException(other),
      line_(other.line_),
      context_(other.context_),
      file_(other.file_),
      message_(other.message_) {
  PointStackAtOwnStrings();
}

CSM_Exception& CSM_Exception::operator=(const CSM_Exception& other) {
  if (this != &other) {
    SNACC::SnaccException::operator=(other);
    line_ = other.line_;
    context_ = other.context_;
    file_ = other.file_;
    message_ = other.message_;
    PointStackAtOwnStrings();
  }
  return *this;
}

CSM_Exception::~CSM_Exception() noexcept = default;

const char* CSM_Exception::what() const noexcept { return message_.c_str(); }

namespace {

const char kMissingElement[] = "ERROR - SEQUENCE is missing non-optional elmt";
const char kLengthDiscrepancy[] = "ERROR - Length discrepancy on sequence";

const unsigned char kTagInteger = 0x02;
const unsigned char kTagOctets = 0x04;
const unsigned char kTagSequence = 0x30;

const AsnTag kIntegerTag = MAKE_TAG_ID(SNACC::UNIV, SNACC::PRIM, SNACC::INTEGER_TAG_CODE);
const AsnTag kOctetsPrimTag = MAKE_TAG_ID(SNACC::UNIV, SNACC::PRIM, SNACC::OCTETSTRING_TAG_CODE);
const AsnTag kOctetsConsTag = MAKE_TAG_ID(SNACC::UNIV, SNACC::CONS, SNACC::OCTETSTRING_TAG_CODE);
const AsnTag kSequenceTag = MAKE_TAG_ID(SNACC::UNIV, SNACC::CONS, SNACC::SEQ_TAG_CODE);

// Nesting of constructed OCTET STRING segments accepted; real encoders use one level.
const int kMaxSegmentDepth = 32;

// The runtime raises its exceptions by value. The same error in this
// library's form: code, message, and where the runtime raised it.
CSM_Exception* FromRuntime(const SNACC::SnaccException& e) {
  const SNACC::CallStack& where = e.getCallStack()[0];
  return new CSM_Exception(e.m_errorCode, where.line_number, where.function ? where.function : "",
                           where.file, e.what());
}

// Runs one decoding step and lets only CSM_Exception pointers out: the
// runtime's by-value exceptions (and running out of memory) are translated,
// the library's own pointers pass unchanged. Every public decoding member
// runs its work through this, so a caller of BDec or BDecContent catches
// one form.
template <class Step>
void Translated(Step&& step) {
  try {
    step();
  } catch (CSM_Exception*) {
    throw;
  } catch (const SNACC::SnaccException& e) {
    throw FromRuntime(e);
  } catch (const std::bad_alloc&) {
    throw new CSM_Exception(MEMORY_ERROR, __LINE__, "", __FILE__, "out of memory while decoding");
  }
}

// A primitive content must be definite and lie within the unread data.
void CheckPrimitiveLength(const AsnBuf& b, AsnLen len) {
  FUNC("CheckPrimitiveLength");
  if (len == INDEFINITE_LEN) throw FromRuntime(EXCEPT("indefinite length on primitive", DECODE_ERROR));
  if (len > b.length()) throw FromRuntime(EXCEPT("Read past end of data", BUFFER_ERROR));
}

void DecodeInt(const AsnBuf& b, AsnTag tag, AsnLen len, AsnLen& count, AsnInt& out) {
  CheckPrimitiveLength(b, len);
  // Every INTEGER of the module is a 32-bit field: a value that does not fit
  // is refused here, so that reading it back as int can never throw. It is
  // decoded aside, so that a refused value leaves the component as it was.
  AsnInt value;
  value.BDecContent(b, tag, len, count);
  (void)static_cast<AsnIntType>(value);
  out = value;
}

// Appends the segments of a constructed OCTET STRING whose tag and length
// have been read; counts the octets read into count.
void DecodeSegments(const AsnBuf& b, AsnLen elmtLen, AsnLen& count, std::string& value,
                    int depth) {
  FUNC("DecodeSegments");
  if (depth > kMaxSegmentDepth)
    throw FromRuntime(EXCEPT("constructed OCTET STRING nested too deep", DECODE_ERROR));
  AsnLen local = 0;
  while (elmtLen == INDEFINITE_LEN || local < elmtLen) {
    if (elmtLen == INDEFINITE_LEN && b.PeekByte() == EOC_TAG_ID) {
      SNACC::BDecEoc(b, local);
      break;
    }
    AsnTag tag = SNACC::BDecTag(b, local);
    AsnLen len = SNACC::BDecLen(b, local);
    if (tag == kOctetsPrimTag) {
      CheckPrimitiveLength(b, len);
      if (len > 0) {
        size_t old = value.size();
        value.resize(old + len);
        b.GetSeg(&value[old], static_cast<long>(len));
        local += len;
      }
    } else if (tag == kOctetsConsTag) {
      if (len != INDEFINITE_LEN && len > b.length())
        throw FromRuntime(EXCEPT("Read past end of data", BUFFER_ERROR));
      DecodeSegments(b, len, local, value, depth + 1);
    } else {
      throw FromRuntime(SNACC::InvalidTagException("Constructed String", static_cast<long>(tag), STACK_ENTRY));
    }
  }
  if (elmtLen != INDEFINITE_LEN && local != elmtLen)
    throw FromRuntime(EXCEPT("Length discrepancy on constructed OCTET STRING", DECODE_ERROR));
  count += local;
}

// Decoded aside, like an INTEGER: the runtime leaves a string as it was when
// the content is empty, and a decoded object holds the decoded values.
void DecodeOcts(const AsnBuf& b, AsnTag tag, AsnLen len, AsnLen& count, AsnOcts& out) {
  if (tag == kOctetsPrimTag) {
    CheckPrimitiveLength(b, len);
    AsnOcts value;
    value.BDecContent(b, tag, len, count);
    out = value;
    return;
  }
  if (len != INDEFINITE_LEN && len > b.length()) {
    FUNC("DecodeOcts");
    throw FromRuntime(EXCEPT("Read past end of data", BUFFER_ERROR));
  }
  std::string value;
  DecodeSegments(b, len, count, value, 1);
  out = AsnOcts(value.data(), value.size());
}

// Writes content, definite length and the one tag octet, back to front.
AsnLen EncodeInt(AsnBuf& b, const AsnInt& v) {
  AsnLen l = v.BEncContent(b);
  l += SNACC::BEncDefLen(b, l);
  b.PutByteRvs(static_cast<char>(kTagInteger));
  return l + 1;
}

AsnLen EncodeOcts(AsnBuf& b, const AsnOcts& v) {
  AsnLen l = v.BEncContent(b);
  l += SNACC::BEncDefLen(b, l);
  b.PutByteRvs(static_cast<char>(kTagOctets));
  return l + 1;
}

// Wraps encoded content in the SEQUENCE tag and its definite length.
AsnLen WrapSequence(AsnBuf& b, AsnLen content) {
  AsnLen l = content + SNACC::BEncDefLen(b, content);
  b.PutByteRvs(static_cast<char>(kTagSequence));
  return l + 1;
}

// Reads the outer tag of a SEQUENCE and hands its length to BDecContent.
// An empty buffer has no tag: the runtime would read a byte past its copy of
// the data for one, so nothing is read.
template <class T>
void DecodeSequence(T& obj, const AsnBuf& b, AsnLen& bytesDecoded, long wrongTagCode,
                    const char* wrongTagMessage) {
  if (b.length() == 0) ZEPH_ASN_RAISE(wrongTagCode, wrongTagMessage);
  AsnTag tag = SNACC::BDecTag(b, bytesDecoded);
  if (tag != kSequenceTag) ZEPH_ASN_RAISE(wrongTagCode, wrongTagMessage);
  AsnLen len = SNACC::BDecLen(b, bytesDecoded);
  obj.BDecContent(b, tag, len, bytesDecoded);
}

// After the components: the end-of-contents octets of an indefinite length,
// or the check that a definite length was met exactly.
void FinishSequence(const AsnBuf& b, AsnLen elmtLen, AsnLen seqBytes, AsnLen& bytesDecoded,
                    long discrepancyCode) {
  bytesDecoded += seqBytes;
  if (elmtLen == INDEFINITE_LEN) {
    SNACC::BDecEoc(b, bytesDecoded);
  } else if (seqBytes != elmtLen) {
    ZEPH_ASN_RAISE(discrepancyCode, kLengthDiscrepancy);
  }
}

// The two flat SEQUENCEs (six INTEGER or OCTET STRING components) share one
// table-driven codec; each component names exactly one of its two members.
template <class T>
struct FlatField {
  const char* name;
  AsnInt T::*integer;
  AsnOcts T::*octets;
};

template <class T, size_t N>
AsnLen EncodeFlat(const T& obj, AsnBuf& b, const FlatField<T> (&fields)[N]) {
  AsnLen total = 0;
  for (size_t i = N; i-- > 0;) {
    total += fields[i].integer ? EncodeInt(b, obj.*fields[i].integer)
                               : EncodeOcts(b, obj.*fields[i].octets);
  }
  return total;
}

template <class T, size_t N>
void DecodeFlat(T& obj, const AsnBuf& b, AsnLen elmtLen, AsnLen& bytesDecoded,
                const FlatField<T> (&fields)[N], long firstCode) {
  AsnLen seqBytes = 0;
  for (size_t i = 0; i < N; ++i) {
    AsnTag tag = SNACC::BDecTag(b, seqBytes);
    bool accepted = fields[i].integer ? tag == kIntegerTag
                                      : (tag == kOctetsPrimTag || tag == kOctetsConsTag);
    if (!accepted) ZEPH_ASN_RAISE(firstCode - static_cast<long>(i), kMissingElement);
    AsnLen len = SNACC::BDecLen(b, seqBytes);
    if (fields[i].integer)
      DecodeInt(b, tag, len, seqBytes, obj.*fields[i].integer);
    else
      DecodeOcts(b, tag, len, seqBytes, obj.*fields[i].octets);
  }
  FinishSequence(b, elmtLen, seqBytes, bytesDecoded, firstCode - static_cast<long>(N));
}

// Holds the runtime's (recursive) print lock for one Print call.
class PrintLock {
 public:
  PrintLock() { SNACC::threadLock(); }
  ~PrintLock() { SNACC::threadUnlock(); }
  PrintLock(const PrintLock&) = delete;
  PrintLock& operator=(const PrintLock&) = delete;
};

void PrintOpen(std::ostream& os, const char* typeName) {
  os << "{ -- SEQUENCE -- " << typeName << "\n";
}

void PrintClose(std::ostream& os, unsigned short indent) {
  SNACC::Indent(os, indent);
  os << "}\n";
}

template <class T, size_t N>
void PrintFlat(const T& obj, std::ostream& os, unsigned short indent,
               const FlatField<T> (&fields)[N]) {
  PrintLock lock;
  PrintOpen(os, obj.typeName());
  unsigned short inner = static_cast<unsigned short>(indent + 1);
  for (size_t i = 0; i < N; ++i) {
    SNACC::Indent(os, inner);
    os << fields[i].name << " ";
    if (fields[i].integer)
      (obj.*fields[i].integer).Print(os, inner);
    else
      (obj.*fields[i].octets).Print(os, inner);
    if (i + 1 < N) os << ",";
    os << "\n";
  }
  PrintClose(os, indent);
}

void PrintXMLOpen(std::ostream& os, const char* title, const char* typeName) {
  if (title)
    os << "<" << title << ">\n" << typeName << " SEQUENCE\n";
  else
    os << "<" << typeName << "> SEQUENCE\n";
}

void PrintXMLClose(std::ostream& os, const char* title, const char* typeName) {
  os << "</" << (title ? title : typeName) << ">\n";
}

template <class T, size_t N>
void PrintXMLFlat(const T& obj, std::ostream& os, const char* title,
                  const FlatField<T> (&fields)[N]) {
  PrintXMLOpen(os, title, obj.typeName());
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].integer)
      (obj.*fields[i].integer).PrintXML(os, fields[i].name);
    else
      (obj.*fields[i].octets).PrintXML(os, fields[i].name, nullptr);
  }
  PrintXMLClose(os, title, obj.typeName());
}

template <class T>
int EncodePdu(const T& obj, AsnBuf& b, AsnLen& bytesEncoded) {
  try {
    bytesEncoded = obj.BEnc(b);
    return 1;
  } catch (...) {
    return 0;
  }
}

// Decodes through the virtual BDec; any error gives 0 (a raised pointer is deleted here).
int DecodePdu(SNACC::AsnType& obj, const AsnBuf& b, AsnLen& bytesDecoded) {
  bytesDecoded = 0;
  try {
    obj.BDec(b, bytesDecoded);
    return 1;
  } catch (CSM_Exception* e) {
    delete e;
    return 0;
  } catch (...) {
    return 0;
  }
}

const FlatField<AsnComConnectionStr> kConnectionFields[] = {
    {"iLocalProcID", &AsnComConnectionStr::iLocalProcID, nullptr},
    {"iRemoteProcID", &AsnComConnectionStr::iRemoteProcID, nullptr},
    {"iTrapReceiverID", &AsnComConnectionStr::iTrapReceiverID, nullptr},
    {"bRegConnOK", &AsnComConnectionStr::bRegConnOK, nullptr},
    {"strRemoteProcIP", nullptr, &AsnComConnectionStr::strRemoteProcIP},
    {"iRemoteLstPort", &AsnComConnectionStr::iRemoteLstPort, nullptr},
};

const FlatField<AsnComServerStructInfo> kServerFields[] = {
    {"lServerID", &AsnComServerStructInfo::lServerID, nullptr},
    {"strServerName", nullptr, &AsnComServerStructInfo::strServerName},
    {"strServerIP", nullptr, &AsnComServerStructInfo::strServerIP},
    {"lServerLstPort", &AsnComServerStructInfo::lServerLstPort, nullptr},
    {"lServerUdpPort", &AsnComServerStructInfo::lServerUdpPort, nullptr},
    {"strServerNotes", nullptr, &AsnComServerStructInfo::strServerNotes},
};

}  // namespace

// ---------------------------------------------------------------- AsnComConnectionStr

AsnComConnectionStr::AsnComConnectionStr() { Init(); }

AsnComConnectionStr::AsnComConnectionStr(const AsnComConnectionStr& other) : SNACC::AsnType(other) {
  Init();
  *this = other;
}

AsnComConnectionStr::~AsnComConnectionStr() { Clear(); }

AsnComConnectionStr& AsnComConnectionStr::operator=(const AsnComConnectionStr& other) {
  if (this != &other) {
    Clear();
    iLocalProcID = other.iLocalProcID;
    iRemoteProcID = other.iRemoteProcID;
    iTrapReceiverID = other.iTrapReceiverID;
    bRegConnOK = other.bRegConnOK;
    strRemoteProcIP = other.strRemoteProcIP;
    iRemoteLstPort = other.iRemoteLstPort;
  }
  return *this;
}

SNACC::AsnType* AsnComConnectionStr::Clone() const { return new AsnComConnectionStr(*this); }

AsnLen AsnComConnectionStr::BEncContent(AsnBuf& b) const {
  return EncodeFlat(*this, b, kConnectionFields);
}

void AsnComConnectionStr::BDecContent(const AsnBuf& b, AsnTag, AsnLen elmtLen,
                                      AsnLen& bytesDecoded) {
  Translated([&] {
    Init();
    DecodeFlat(*this, b, elmtLen, bytesDecoded, kConnectionFields, -100);
  });
}

AsnLen AsnComConnectionStr::BEnc(AsnBuf& b) const { return WrapSequence(b, BEncContent(b)); }

void AsnComConnectionStr::BDec(const AsnBuf& b, AsnLen& bytesDecoded) {
  Translated([&] {
    DecodeSequence(*this, b, bytesDecoded, -107, "AsnComConnectionStr::BDec: ERROR - wrong tag");
  });
}

int AsnComConnectionStr::BEncPdu(AsnBuf& b, AsnLen& bytesEncoded) const {
  return EncodePdu(*this, b, bytesEncoded);
}

int AsnComConnectionStr::BDecPdu(const AsnBuf& b, AsnLen& bytesDecoded) {
  return DecodePdu(*this, b, bytesDecoded);
}

void AsnComConnectionStr::Print(std::ostream& os, unsigned short indent) const {
  PrintFlat(*this, os, indent, kConnectionFields);
}

void AsnComConnectionStr::PrintXML(std::ostream& os, const char* lpszTitle) const {
  PrintXMLFlat(*this, os, lpszTitle, kConnectionFields);
}

// ---------------------------------------------------------------- AsnComConnIDQueueState

AsnComConnIDQueueState::AsnComConnIDQueueState() : sConnID(nullptr) { Init(); }

AsnComConnIDQueueState::AsnComConnIDQueueState(const AsnComConnIDQueueState& other)
    : SNACC::AsnType(other), sConnID(nullptr) {
  Init();
  *this = other;
}

AsnComConnIDQueueState::~AsnComConnIDQueueState() { Clear(); }

AsnComConnIDQueueState& AsnComConnIDQueueState::operator=(const AsnComConnIDQueueState& other) {
  if (this != &other) {
    Clear();
    if (other.sConnID) sConnID = new AsnComConnectionStr(*other.sConnID);
    iQueueFullFlag = other.iQueueFullFlag;
  }
  return *this;
}

void AsnComConnIDQueueState::Init() {
  delete sConnID;
  sConnID = nullptr;
  sConnID = new AsnComConnectionStr;
}

void AsnComConnIDQueueState::Clear() {
  delete sConnID;
  sConnID = nullptr;
}

SNACC::AsnType* AsnComConnIDQueueState::Clone() const { return new AsnComConnIDQueueState(*this); }

AsnLen AsnComConnIDQueueState::BEncContent(AsnBuf& b) const {
  if (!sConnID) {
    FUNC("AsnComConnIDQueueState::BEncContent");
    throw EXCEPT("AsnComConnIDQueueState: sConnID is null, nothing to encode", ENCODE_ERROR);
  }
  AsnLen total = EncodeInt(b, iQueueFullFlag);
  total += WrapSequence(b, sConnID->BEncContent(b));
  return total;
}

void AsnComConnIDQueueState::BDecContent(const AsnBuf& b, AsnTag, AsnLen elmtLen,
                                         AsnLen& bytesDecoded) {
  Translated([&] {
    Clear();
    AsnLen seqBytes = 0;
    AsnTag tag = SNACC::BDecTag(b, seqBytes);
    if (tag != kSequenceTag) ZEPH_ASN_RAISE(-108, kMissingElement);
    sConnID = new AsnComConnectionStr;  // exists once its tag is accepted
    AsnLen len = SNACC::BDecLen(b, seqBytes);
    sConnID->BDecContent(b, tag, len, seqBytes);

    tag = SNACC::BDecTag(b, seqBytes);
    if (tag != kIntegerTag) ZEPH_ASN_RAISE(-109, kMissingElement);
    len = SNACC::BDecLen(b, seqBytes);
    DecodeInt(b, tag, len, seqBytes, iQueueFullFlag);

    FinishSequence(b, elmtLen, seqBytes, bytesDecoded, -110);
  });
}

AsnLen AsnComConnIDQueueState::BEnc(AsnBuf& b) const { return WrapSequence(b, BEncContent(b)); }

void AsnComConnIDQueueState::BDec(const AsnBuf& b, AsnLen& bytesDecoded) {
  Translated([&] {
    DecodeSequence(*this, b, bytesDecoded, -111, "AsnComConnIDQueueState::BDec: ERROR - wrong tag");
  });
}

int AsnComConnIDQueueState::BEncPdu(AsnBuf& b, AsnLen& bytesEncoded) const {
  return EncodePdu(*this, b, bytesEncoded);
}

int AsnComConnIDQueueState::BDecPdu(const AsnBuf& b, AsnLen& bytesDecoded) {
  return DecodePdu(*this, b, bytesDecoded);
}

void AsnComConnIDQueueState::Print(std::ostream& os, unsigned short indent) const {
  PrintLock lock;
  PrintOpen(os, typeName());
  unsigned short inner = static_cast<unsigned short>(indent + 1);
  SNACC::Indent(os, inner);
  os << "sConnID ";
  if (sConnID)
    sConnID->Print(os, inner);
  else
    os << "-- void --";
  os << ",\n";
  SNACC::Indent(os, inner);
  os << "iQueueFullFlag ";
  iQueueFullFlag.Print(os, inner);
  os << "\n";
  PrintClose(os, indent);
}

void AsnComConnIDQueueState::PrintXML(std::ostream& os, const char* lpszTitle) const {
  PrintXMLOpen(os, lpszTitle, typeName());
  if (sConnID)
    sConnID->PrintXML(os, "sConnID");
  else
    os << "<sConnID>-- void --</sConnID>\n";
  iQueueFullFlag.PrintXML(os, "iQueueFullFlag");
  PrintXMLClose(os, lpszTitle, typeName());
}

// ---------------------------------------------------------------- AsnComServerStructInfo

AsnComServerStructInfo::AsnComServerStructInfo() { Init(); }

AsnComServerStructInfo::AsnComServerStructInfo(const AsnComServerStructInfo& other)
    : SNACC::AsnType(other) {
  Init();
  *this = other;
}

AsnComServerStructInfo::~AsnComServerStructInfo() { Clear(); }

AsnComServerStructInfo& AsnComServerStructInfo::operator=(const AsnComServerStructInfo& other) {
  if (this != &other) {
    Clear();
    lServerID = other.lServerID;
    strServerName = other.strServerName;
    strServerIP = other.strServerIP;
    lServerLstPort = other.lServerLstPort;
    lServerUdpPort = other.lServerUdpPort;
    strServerNotes = other.strServerNotes;
  }
  return *this;
}

SNACC::AsnType* AsnComServerStructInfo::Clone() const { return new AsnComServerStructInfo(*this); }

AsnLen AsnComServerStructInfo::BEncContent(AsnBuf& b) const {
  return EncodeFlat(*this, b, kServerFields);
}

void AsnComServerStructInfo::BDecContent(const AsnBuf& b, AsnTag, AsnLen elmtLen,
                                         AsnLen& bytesDecoded) {
  Translated([&] {
    Init();
    DecodeFlat(*this, b, elmtLen, bytesDecoded, kServerFields, -112);
  });
}

AsnLen AsnComServerStructInfo::BEnc(AsnBuf& b) const { return WrapSequence(b, BEncContent(b)); }

void AsnComServerStructInfo::BDec(const AsnBuf& b, AsnLen& bytesDecoded) {
  Translated([&] {
    DecodeSequence(*this, b, bytesDecoded, -119, "AsnComServerStructInfo::BDec: ERROR - wrong tag");
  });
}

int AsnComServerStructInfo::BEncPdu(AsnBuf& b, AsnLen& bytesEncoded) const {
  return EncodePdu(*this, b, bytesEncoded);
}

int AsnComServerStructInfo::BDecPdu(const AsnBuf& b, AsnLen& bytesDecoded) {
  return DecodePdu(*this, b, bytesDecoded);
}

void AsnComServerStructInfo::Print(std::ostream& os, unsigned short indent) const {
  PrintFlat(*this, os, indent, kServerFields);
}

void AsnComServerStructInfo::PrintXML(std::ostream& os, const char* lpszTitle) const {
  PrintXMLFlat(*this, os, lpszTitle, kServerFields);
}

// ---------------------------------------------------------------- AsnComConnQueueStateList

void AsnComConnQueueStateList::BDecContent(const AsnBuf& b, AsnTag, AsnLen elmtLen,
                                           AsnLen& bytesDecoded) {
  Translated([&] {
    FUNC("AsnComConnQueueStateList::BDecContent");
    clear();
    AsnLen local = 0;
    while (elmtLen == INDEFINITE_LEN || local < elmtLen) {
      if (elmtLen == INDEFINITE_LEN && b.PeekByte() == EOC_TAG_ID) {
        SNACC::BDecEoc(b, local);
        break;
      }
      append()->BDec(b, local);
    }
    if (elmtLen != INDEFINITE_LEN && local != elmtLen)
      throw FromRuntime(EXCEPT("Length discrepancy on sequence of", DECODE_ERROR));
    bytesDecoded += local;
  });
}

void AsnComConnQueueStateList::BDec(const AsnBuf& b, AsnLen& bytesDecoded) {
  Translated([&] {
    FUNC("AsnComConnQueueStateList::BDec");
    // As in DecodeSequence: no tag is read from an empty buffer.
    if (b.length() == 0) throw FromRuntime(EXCEPT("Read past end of data", BUFFER_ERROR));
    AsnSeqOf<AsnComConnIDQueueState>::BDec(b, bytesDecoded);
  });
}

int AsnComConnQueueStateList::BEncPdu(AsnBuf& b, AsnLen& bytesEncoded) const {
  return EncodePdu(*this, b, bytesEncoded);
}

int AsnComConnQueueStateList::BDecPdu(const AsnBuf& b, AsnLen& bytesDecoded) {
  return DecodePdu(*this, b, bytesDecoded);
}

// ---------------------------------------------------------------- decoding entry points

int ZephComAsnDecodeBytes(SNACC::AsnType* out, const void* bytes, size_t len) {
  if (!out || (!bytes && len > 0)) return 0;
  try {
    AsnBuf buf(len > 0 ? static_cast<const char*>(bytes) : "", len);
    AsnLen used = 0;
    return DecodePdu(*out, buf, used);
  } catch (...) {
    return 0;
  }
}

int ZephComAsnDecode(const Msg_Frame* frame, SNACC::AsnType* out) {
  if (!frame || !out) return 0;
  int bodyLen = frame->header_.nBodyLen_;
  if (bodyLen < 0 || !ZephComAsnDecodeBytes(out, frame->body_, static_cast<size_t>(bodyLen))) {
    ZephComRunLog("AsnDecode error.", 0, 0);
    ZephComCount(g_zephCounters.decode_failures);
    return 0;
  }
  return 1;
}
