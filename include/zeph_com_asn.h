/// @file
/// The ASN.1 bodies of the control messages, encoded with the Basic Encoding
/// Rules on the eSNACC runtime:
///   AsnComConnectionStr      ::= SEQUENCE { iLocalProcID INTEGER, iRemoteProcID INTEGER,
///                                  iTrapReceiverID INTEGER, bRegConnOK INTEGER,
///                                  strRemoteProcIP OCTET STRING, iRemoteLstPort INTEGER }
///   AsnComConnIDQueueState   ::= SEQUENCE { sConnID AsnComConnectionStr, iQueueFullFlag INTEGER }
///   AsnComServerStructInfo   ::= SEQUENCE { lServerID INTEGER, strServerName OCTET STRING,
///                                  strServerIP OCTET STRING, lServerLstPort INTEGER,
///                                  lServerUdpPort INTEGER, strServerNotes OCTET STRING }
///   AsnComConnQueueStateList ::= SEQUENCE OF AsnComConnIDQueueState
/// Every component is mandatory and UNIVERSAL-tagged; encodings use definite
/// lengths. Decoding also accepts indefinite lengths and constructed OCTET
/// STRINGs (0x24). AsnComServerStructInfo is the body of CMD_ADD_SERVER and
/// CMD_DEL_SERVER.
///
/// Errors: decoding raises a pointer to a new CSM_Exception, and the catcher
/// deletes it:
///   try { value.BDec(buf, used); } catch (CSM_Exception* e) { ...; delete e; }
/// The codes below are this library's; a fault inside one component (truncated
/// data, a length beyond the data, an INTEGER that does not fit in 32 bits, a
/// bad constructed OCTET STRING) carries the runtime's code and message
/// (SNACC's DECODE_ERROR, BUFFER_ERROR, ...): every decoding member (BDec,
/// BDecContent) translates the runtime's by-value exceptions into this form,
/// so nothing else leaves them. BDecPdu and ZephComAsnDecode turn every
/// decoding error into the result 0 and delete the pointer. Decode through
/// these classes' own BDecPdu, not through SNACC::AsnType::BDecPdu, which does
/// not know the pointer form. The one encoding error (an AsnComConnIDQueueState
/// without sConnID) is the runtime's, by value; BEncPdu turns it into 0.
///
///   AsnComConnectionStr    -100..-105 wrong tag of component 1..6, -106 length
///                          discrepancy, -107 outer tag not SEQUENCE
///   AsnComConnIDQueueState -108..-109 wrong tag of component 1..2, -110, -111
///   AsnComServerStructInfo -112..-117 wrong tag of component 1..6, -118, -119
///
/// Reading a decoded value: an INTEGER reads back with static_cast<int>(x),
/// which never throws after a successful decoding (wider values are refused);
/// an OCTET STRING with x.c_str() (NUL-terminated, cut at an embedded NUL) or
/// x.data() / x.Len() for the exact octets. Copy texts into fixed buffers with
/// a bound.
///
/// Objects are not thread-safe; each caller decodes into its own object.
#ifndef ZEPH_COM_ASN_H
#define ZEPH_COM_ASN_H

#include <cstddef>
#include <iosfwd>
#include <list>
#include <string>

#include <asn-incl.h>
#include <asn-listset.h>

#include "zeph_com_export.h"

class Msg_Frame;

/// The decoding error of this library's ASN.1 classes, raised as a pointer:
/// an error code, the source line and file where it was raised, and a
/// message. Derived from the runtime's SnaccException (m_errorCode holds the
/// code, what() the message, getCallStack() where it was raised).
class ZEPHCOM_EXPORT CSM_Exception : public SNACC::SnaccException {
 public:
  /// context is kept for the call form "code, line, context, file, message";
  /// this library passes an empty string for its own errors, and the runtime's
  /// function name for a translated one.
  CSM_Exception(long code, long line, const char* context, const char* file,
                const char* message) noexcept;
  /// A deep copy of other.
  CSM_Exception(const CSM_Exception& other);
  /// Replaces every component with a deep copy of other's.
  CSM_Exception& operator=(const CSM_Exception& other);
  ~CSM_Exception() noexcept override;

  /// The message.
  const char* what() const noexcept override;

  long getCode() const { return m_errorCode; }  ///< the error code (see the table above)
  long getLine() const { return line_; }        ///< the source line that raised it
  const char* getFile() const { return file_.c_str(); }        ///< the source file that raised it
  const char* getContext() const { return context_.c_str(); }  ///< the context text
  const char* getMessage() const { return message_.c_str(); }  ///< the message

 private:
  void PointStackAtOwnStrings();

  long line_;
  std::string context_;
  std::string file_;
  std::string message_;
};

/// One connection id: the six fields of ConnectionID, in the same order.
class ZEPHCOM_EXPORT AsnComConnectionStr : public SNACC::AsnType {
 public:
  SNACC::AsnInt iLocalProcID;  ///< the local process id
  SNACC::AsnInt iRemoteProcID;  ///< the peer's process id
  SNACC::AsnInt iTrapReceiverID;  ///< the trap receiver id
  SNACC::AsnInt bRegConnOK;       ///< 1: registration accepted, 0: outbound
  SNACC::AsnOcts strRemoteProcIP; ///< peer IP address text
  SNACC::AsnInt iRemoteLstPort;  ///< the peer's listen port

  AsnComConnectionStr();
  /// A deep copy of other.
  AsnComConnectionStr(const AsnComConnectionStr& other);
  ~AsnComConnectionStr() override;
  /// Replaces every component with a deep copy of other's.
  AsnComConnectionStr& operator=(const AsnComConnectionStr& other);

  /// A new deep copy (the caller deletes it).
  SNACC::AsnType* Clone() const override;
  /// The ASN.1 type name.
  const char* typeName() const override { return "AsnComConnectionStr"; }
  /// Nothing to prepare: every component is a value.
  void Init() {}
  /// Nothing to release: every component is a value.
  void Clear() {}

  /// Encodes the components (without the outer tag and length) in front of
  /// the data of b; returns the bytes written. Throws on a fault.
  SNACC::AsnLen BEncContent(SNACC::AsnBuf& b) const;
  /// Decodes the components of a SEQUENCE whose tag and length elmtLen were
  /// read; adds the bytes read to bytesDecoded. Raises a new CSM_Exception*
  /// on malformed data (the catcher deletes it).
  void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                   SNACC::AsnLen& bytesDecoded);
  /// Encodes the whole value (tag, length, components) in front of the data
  /// of b; returns the bytes written. Throws on a fault.
  SNACC::AsnLen BEnc(SNACC::AsnBuf& b) const override;
  /// Decodes one whole value from b; adds the bytes read to bytesDecoded.
  /// Raises a new CSM_Exception* on malformed data (the catcher deletes it).
  void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override;

  /// 1 on success, 0 on any failure (never throws).
  int BEncPdu(SNACC::AsnBuf& b, SNACC::AsnLen& bytesEncoded) const;
  /// Decodes one whole value from b and sets bytesDecoded. 1 on success, 0 on
  /// any failure (never throws).
  int BDecPdu(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded);

  /// "{ -- SEQUENCE -- AsnComConnectionStr", one line per component at
  /// indent + 1 (one TAB per level), "}" at indent.
  void Print(std::ostream& os, unsigned short indent = 0) const override;
  /// Writes the value as XML to os, under the element lpszTitle (the type
  /// name when null).
  void PrintXML(std::ostream& os, const char* lpszTitle = nullptr) const;
};

/// One connection id with the queue-full flag of its send queue.
class ZEPHCOM_EXPORT AsnComConnIDQueueState : public SNACC::AsnType {
 public:
  /// Owned. Null only after Clear(), after assignment from an object without
  /// one, or after a decoding that failed on the first component's tag.
  AsnComConnectionStr* sConnID;
  SNACC::AsnInt iQueueFullFlag;  ///< 1 when the send queue was found full

  AsnComConnIDQueueState();
  /// A deep copy of other.
  AsnComConnIDQueueState(const AsnComConnIDQueueState& other);
  ~AsnComConnIDQueueState() override;
  /// Replaces every component with a deep copy of other's.
  AsnComConnIDQueueState& operator=(const AsnComConnIDQueueState& other);

  /// A new deep copy (the caller deletes it).
  SNACC::AsnType* Clone() const override;
  /// The ASN.1 type name.
  const char* typeName() const override { return "AsnComConnIDQueueState"; }
  void Init();   ///< a fresh, default sConnID
  void Clear();  ///< destroys sConnID, leaves it null

  /// Refuses (throws, before writing anything) when sConnID is null.
  SNACC::AsnLen BEncContent(SNACC::AsnBuf& b) const;
  /// Decodes the components of a SEQUENCE whose tag and length elmtLen were
  /// read; adds the bytes read to bytesDecoded. Raises a new CSM_Exception*
  /// on malformed data (the catcher deletes it).
  void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                   SNACC::AsnLen& bytesDecoded);
  /// Encodes the whole value (tag, length, components) in front of the data
  /// of b; returns the bytes written. Throws on a fault.
  SNACC::AsnLen BEnc(SNACC::AsnBuf& b) const override;
  /// Decodes one whole value from b; adds the bytes read to bytesDecoded.
  /// Raises a new CSM_Exception* on malformed data (the catcher deletes it).
  void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override;

  /// Encodes the whole value into b and sets bytesEncoded. 1 on success, 0 on
  /// any failure (never throws).
  int BEncPdu(SNACC::AsnBuf& b, SNACC::AsnLen& bytesEncoded) const;
  /// Decodes one whole value from b and sets bytesDecoded. 1 on success, 0 on
  /// any failure (never throws).
  int BDecPdu(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded);

  /// A null sConnID prints as "-- void --".
  void Print(std::ostream& os, unsigned short indent = 0) const override;
  /// Writes the value as XML to os, under the element lpszTitle (the type
  /// name when null).
  void PrintXML(std::ostream& os, const char* lpszTitle = nullptr) const;
};

/// One trap receiver: the fields of ServerStructInfo without its two flags.
class ZEPHCOM_EXPORT AsnComServerStructInfo : public SNACC::AsnType {
 public:
  SNACC::AsnInt lServerID;  ///< the receiver id
  SNACC::AsnOcts strServerName;  ///< the receiver's name
  SNACC::AsnOcts strServerIP;  ///< the receiver's address text
  SNACC::AsnInt lServerLstPort;  ///< the TCP port clients connect to
  SNACC::AsnInt lServerUdpPort;  ///< the UDP port (kept, not used)
  SNACC::AsnOcts strServerNotes;  ///< free text

  AsnComServerStructInfo();
  /// A deep copy of other.
  AsnComServerStructInfo(const AsnComServerStructInfo& other);
  ~AsnComServerStructInfo() override;
  /// Replaces every component with a deep copy of other's.
  AsnComServerStructInfo& operator=(const AsnComServerStructInfo& other);

  /// A new deep copy (the caller deletes it).
  SNACC::AsnType* Clone() const override;
  /// The ASN.1 type name.
  const char* typeName() const override { return "AsnComServerStructInfo"; }
  /// Nothing to prepare: every component is a value.
  void Init() {}
  /// Nothing to release: every component is a value.
  void Clear() {}

  /// Encodes the components (without the outer tag and length) in front of
  /// the data of b; returns the bytes written. Throws on a fault.
  SNACC::AsnLen BEncContent(SNACC::AsnBuf& b) const;
  /// Decodes the components of a SEQUENCE whose tag and length elmtLen were
  /// read; adds the bytes read to bytesDecoded. Raises a new CSM_Exception*
  /// on malformed data (the catcher deletes it).
  void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                   SNACC::AsnLen& bytesDecoded);
  /// Encodes the whole value (tag, length, components) in front of the data
  /// of b; returns the bytes written. Throws on a fault.
  SNACC::AsnLen BEnc(SNACC::AsnBuf& b) const override;
  /// Decodes one whole value from b; adds the bytes read to bytesDecoded.
  /// Raises a new CSM_Exception* on malformed data (the catcher deletes it).
  void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override;

  /// Encodes the whole value into b and sets bytesEncoded. 1 on success, 0 on
  /// any failure (never throws).
  int BEncPdu(SNACC::AsnBuf& b, SNACC::AsnLen& bytesEncoded) const;
  /// Decodes one whole value from b and sets bytesDecoded. 1 on success, 0 on
  /// any failure (never throws).
  int BDecPdu(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded);

  /// Writes the value in ASN.1 value notation to os.
  void Print(std::ostream& os, unsigned short indent = 0) const override;
  /// Writes the value as XML to os, under the element lpszTitle (the type
  /// name when null).
  void PrintXML(std::ostream& os, const char* lpszTitle = nullptr) const;
};

/// A list of connection queue states (SEQUENCE OF AsnComConnIDQueueState),
/// built on the runtime's list template. Decoding a definite-length list also
/// rejects elements that run past the list's end.
class ZEPHCOM_EXPORT AsnComConnQueueStateList : public AsnSeqOf<AsnComConnIDQueueState> {
 public:
  /// The ASN.1 type name.
  const char* typeName() const override { return "AsnComConnQueueStateList"; }
  /// A new deep copy (the caller deletes it).
  SNACC::AsnType* Clone() const override { return new AsnComConnQueueStateList(*this); }

  /// Decodes the components of a SEQUENCE whose tag and length elmtLen were
  /// read; adds the bytes read to bytesDecoded. Raises a new CSM_Exception*
  /// on malformed data (the catcher deletes it).
  void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                   SNACC::AsnLen& bytesDecoded) override;
  /// Decodes one whole value from b; adds the bytes read to bytesDecoded.
  /// Raises a new CSM_Exception* on malformed data (the catcher deletes it).
  void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override;

  /// Encodes the whole value into b and sets bytesEncoded. 1 on success, 0 on
  /// any failure (never throws).
  int BEncPdu(SNACC::AsnBuf& b, SNACC::AsnLen& bytesEncoded) const;
  /// Decodes one whole value from b and sets bytesDecoded. 1 on success, 0 on
  /// any failure (never throws).
  int BDecPdu(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded);
};

/// Decodes len bytes into out through a runtime buffer and out's BDec.
/// 1 on success, 0 on any failure or a null out (never throws, never logs).
/// Bytes after the first complete value are ignored.
ZEPHCOM_EXPORT int ZephComAsnDecodeBytes(SNACC::AsnType* out, const void* bytes, size_t len);

/// Decodes a received frame's body (nBodyLen_ bytes after the 36-byte header)
/// into out. 1 on success; 0 on a null argument (silently) or on a failed
/// decoding, which writes "AsnDecode error." to the run log. A negative
/// nBodyLen_ counts as a failed decoding.
ZEPHCOM_EXPORT int ZephComAsnDecode(const Msg_Frame* frame, SNACC::AsnType* out);

#endif
