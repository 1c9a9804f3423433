// The four-character codes the driver answers to: property selectors, object classes and the values
// its properties report. Shared by the plug-in object and the line devices.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/AudioServer/AudioServerPlugIn.h"

namespace tandrel::driver {

// The parameter is a reference to a five-char array, so only a literal of exactly four characters
// plus its terminator compiles; shorter selectors are padded with a space, as in "uid " and "pft
// ".
constexpr uint32_t fourCC(const char (&s)[5]) {
    return TD_FOURCC(s[0], s[1], s[2], s[3]);
}

// A code as the log writes it: its four characters in single quotes ('what'), or its signed decimal value
// when a byte is not printable, as in the negative statuses (-50).
inline std::string fourCCText(uint32_t code) {
    // The opening quote goes in first, but the closing one is added only after all four bytes
    // pass, so a rejected code comes back as pure decimal with no partial text.
    std::string text = "'";
    // Shifts of 24, 16, 8 and 0 walk from the most significant byte down, so the first character
    // printed is the code's top byte.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>(code >> shift);
        // One byte outside printable ASCII (0x20 to 0x7e) sends the whole code to decimal; the
        // cast to int32_t turns codes with the top bit set negative, so 0xFFFFFFCE, whose top byte
        // is 0xFF, prints as -50.
        if (byte < 0x20 || byte > 0x7e) {
            return std::to_string(static_cast<int32_t>(code));
        }
        text += static_cast<char>(byte);
    }
    return text + "'";
}

namespace sel {
// Every object.
constexpr uint32_t kBaseClass = fourCC("bcls");
// Each selector is a compile-time constant built by fourCC, so it can serve as a case label in a
// switch.
constexpr uint32_t kClass = fourCC("clas");
constexpr uint32_t kOwner = fourCC("stdv");
constexpr uint32_t kOwnedObjects = fourCC("ownd");
constexpr uint32_t kName = fourCC("lnam");
constexpr uint32_t kManufacturer = fourCC("lmak");
constexpr uint32_t kCustomPropertyInfoList = fourCC("cust");
// Plug-in object.
constexpr uint32_t kResourceBundle = fourCC("rsrc");
constexpr uint32_t kBoxList = fourCC("box#");
constexpr uint32_t kDeviceList = fourCC("dev#");
constexpr uint32_t kTranslateUIDToBox = fourCC("uidb");
constexpr uint32_t kTranslateUIDToDevice = fourCC("uidd");
constexpr uint32_t kLines = fourCC("lnes");
// Device.
constexpr uint32_t kDeviceUID = fourCC("uid ");
constexpr uint32_t kModelUID = fourCC("muid");
constexpr uint32_t kTransportType = fourCC("tran");
constexpr uint32_t kRelatedDevices = fourCC("akin");
constexpr uint32_t kClockDomain = fourCC("clkd");
constexpr uint32_t kDeviceIsAlive = fourCC("livn");
constexpr uint32_t kDeviceIsRunning = fourCC("goin");
constexpr uint32_t kCanBeDefaultDevice = fourCC("dflt");
constexpr uint32_t kCanBeDefaultSystemDevice = fourCC("sflt");
constexpr uint32_t kIsHidden = fourCC("hidn");
constexpr uint32_t kLatency = fourCC("ltnc");
constexpr uint32_t kSafetyOffset = fourCC("saft");
constexpr uint32_t kZeroTimeStampPeriod = fourCC("ring");
constexpr uint32_t kNominalSampleRate = fourCC("nsrt");
constexpr uint32_t kAvailableNominalSampleRates = fourCC("nsr#");
constexpr uint32_t kStreams = fourCC("stm#");
constexpr uint32_t kControlList = fourCC("ctrl");
constexpr uint32_t kPreferredChannelsForStereo = fourCC("dch2");
constexpr uint32_t kPreferredChannelLayout = fourCC("srnd");
constexpr uint32_t kChannelGains = fourCC("lcgn");
// Streams.
constexpr uint32_t kIsActive = fourCC("sact");
constexpr uint32_t kDirection = fourCC("sdir");
constexpr uint32_t kTerminalType = fourCC("term");
constexpr uint32_t kStartingChannel = fourCC("schn");
constexpr uint32_t kPhysicalFormat = fourCC("pft ");
constexpr uint32_t kVirtualFormat = fourCC("sfmt");
constexpr uint32_t kAvailablePhysicalFormats = fourCC("pfta");
constexpr uint32_t kAvailableVirtualFormats = fourCC("sfma");
// Controls.
constexpr uint32_t kControlScope = fourCC("cscp");
constexpr uint32_t kControlElement = fourCC("celm");
constexpr uint32_t kScalarValue = fourCC("lcsv");
constexpr uint32_t kDecibelValue = fourCC("lcdv");
constexpr uint32_t kDecibelRange = fourCC("lcdr");
constexpr uint32_t kBooleanValue = fourCC("bcvl");
} // namespace sel

namespace cls {
// Class codes sit in their own namespace, apart from the selectors, so a class and a selector can
// share a short name without clashing.
constexpr uint32_t kObject = fourCC("aobj");
constexpr uint32_t kPlugIn = fourCC("aplg");
constexpr uint32_t kDevice = fourCC("adev");
constexpr uint32_t kStream = fourCC("astr");
constexpr uint32_t kLevelControl = fourCC("levl");
constexpr uint32_t kVolumeControl = fourCC("vlme");
constexpr uint32_t kBooleanControl = fourCC("togl");
constexpr uint32_t kMuteControl = fourCC("mute");
} // namespace cls

constexpr uint32_t kTransportTypeVirtual = fourCC("virt");
constexpr uint32_t kTerminalTypeLine = fourCC("line");

// The plug-in object's AudioObjectID is fixed at compile time rather than handed out at run time,
// so code in both the plug-in object and the line devices can name it without a lookup.
constexpr AudioObjectID kPlugInObjectID = 1;

} // namespace tandrel::driver
