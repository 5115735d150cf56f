/*
 * Converts field definitions between the stored byte image and the decoded struct. Reader and
 * writer go through the same members at the same offsets, so a member added to one needs its twin
 * in the other, or it is lost on a round trip. Both take a bare pointer with no length, so the
 * caller must supply a whole image; nothing here rejects odd values.
 */
#include "engine/core/field_descriptor.h"

#include <cstring>

#include "platform/short_string.h"

namespace vizara {

FieldDescriptor ReadFieldDescriptor(const uint8_t* p) {
  namespace f = field_desc;
  FieldDescriptor d;
  d.FieldNumber = GetI16(p + f::kFieldNumber);
  // The name keeps its stored length even past its 60-character slot (as a damaged
  // descriptor would give it), so the header checks can see and mend it; the bytes
  // read stay inside the image.
  d.Name = GetShortString(p + f::kName, kShortStringMax);
  // From here on each text is read with its own slot's limit, unlike the name above.
  d.Description = GetShortString(p + f::kDescription, kFieldTextMax);
  d.DataType = p[f::kDataType];
  d.SubType = p[f::kSubType];
  d.Size = GetU16(p + f::kSize);
  d.Decimals = p[f::kDecimals];
  d.PhysicalSize = GetU16(p + f::kPhysicalSize);
  d.PhysicalDecimals = p[f::kPhysicalDecimals];
  d.Offset = GetU16(p + f::kOffset);
  d.Required = p[f::kRequired];
  d.CharCase = p[f::kCharCase];
  d.MinValue = GetShortString(p + f::kMinValue, kFieldTextMax);
  d.MaxValue = GetShortString(p + f::kMaxValue, kFieldTextMax);
  d.DefaultValue = GetShortString(p + f::kDefaultValue, kFieldTextMax);
  d.Compression = p[f::kCompression];
  d.Calculated = p[f::kCalculated];
  d.Expression = GetI32(p + f::kExpression);
  d.Hidden = p[f::kHidden];
  d.Origin = GetShortString(p + f::kOrigin, kFieldTextMax);
  d.SourceField = GetI16(p + f::kSourceField);
  d.Position = GetU16(p + f::kPosition);
  d.OriginDatabase = GetShortString(p + f::kOriginDatabase, kFieldTextMax);
  return d;
}

void WriteFieldDescriptor(uint8_t* p, const FieldDescriptor& d) {
  namespace f = field_desc;
  PutI16(p + f::kFieldNumber, d.FieldNumber);
  // The limit here is the slot's, not the wider one used for reading, so an over-long name that
  // was read does not go back as it came.
  PutShortString(p + f::kName, kFieldNameMax, d.Name);
  PutShortString(p + f::kDescription, kFieldTextMax, d.Description);
  p[f::kDataType] = d.DataType;
  p[f::kSubType] = d.SubType;
  PutU16(p + f::kSize, d.Size);
  p[f::kDecimals] = d.Decimals;
  PutU16(p + f::kPhysicalSize, d.PhysicalSize);
  p[f::kPhysicalDecimals] = d.PhysicalDecimals;
  PutU16(p + f::kOffset, d.Offset);
  p[f::kRequired] = d.Required;
  p[f::kCharCase] = d.CharCase;
  PutShortString(p + f::kMinValue, kFieldTextMax, d.MinValue);
  PutShortString(p + f::kMaxValue, kFieldTextMax, d.MaxValue);
  PutShortString(p + f::kDefaultValue, kFieldTextMax, d.DefaultValue);
  p[f::kCompression] = d.Compression;
  p[f::kCalculated] = d.Calculated;
  PutI32(p + f::kExpression, d.Expression);
  p[f::kHidden] = d.Hidden;
  PutShortString(p + f::kOrigin, kFieldTextMax, d.Origin);
  PutI16(p + f::kSourceField, d.SourceField);
  PutU16(p + f::kPosition, d.Position);
  PutShortString(p + f::kOriginDatabase, kFieldTextMax, d.OriginDatabase);
  // No member covers the tail, and the reader skips it. Clearing it keeps leftovers of the
  // caller's buffer out of the table file.
  std::memset(p + f::kTail, 0, f::kImageSize - f::kTail);
}

FieldDescriptorImage EncodeFieldDescriptor(const FieldDescriptor& descriptor) {
  // The braces zero the array before the writer fills it.
  FieldDescriptorImage image{};
  WriteFieldDescriptor(image.data(), descriptor);
  return image;
}

}  // namespace vizara
