// vorn_inference.exceptions.extractor_strategy.bedrock_strategy: failures of AWS SDK calls to Bedrock.
#include "toolkit/tk.hpp"
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

using namespace vi::strategy;

namespace {

// Defines the Bedrock strategy for AWS SDK failures. A large table of SDK exception names, three
// message patterns and its own seven-row status table are set on a subclass of the base strategy.
// Only the status hook is overridden; it reads the HTTP status that the SDK records in a failure's
// response metadata. Bedrock supplies no response-detail hook or table, so the base pipeline
// effectively begins with the message patterns, then the status, then the class name. A message
// saying the input is too long therefore resolves as context overflow before its status or class
// is ever consulted.
py::object extract_status_code(tk::Args& a) {
  try {
    // An absent attribute gives an empty handle rather than None; any other failure of the lookup
    // is raised and caught below.
    py::object response = attr_or_null(a[1], "response");
    // A missing response becomes an empty dict, so the chained get calls yield None without
    // separate checks; a response present but set to None is kept, its get lookup raises
    // AttributeError, and the catch turns that into None.
    if (!response) response = py::dict();
    // E.g. {"ResponseMetadata": {"HTTPStatusCode": 429}} gives 429; the plain int then finds its
    // row because the status table's keys are HTTPStatus members, which compare equal to ints.
    py::object metadata = response.attr("get")("ResponseMetadata", py::dict());
    return metadata.attr("get")("HTTPStatusCode");
  } catch (py::error_already_set& e) {
    // A response or metadata that is not a keyed table gives no status.
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

}  // namespace

TK_MODULE("vorn_inference.exceptions.extractor_strategy.bedrock_strategy") {
  m.doc("The extraction strategy of AWS Bedrock calls made through the AWS SDK.");

  // Timeouts map to APITimeoutError, credential, token and SSO failures to ProviderAuthError,
  // configuration and parameter problems to ProviderInvalidArgsError, and connection, endpoint and
  // stub problems mostly to ProviderInternalError; CapacityNotAvailableError counts as rate
  // limiting.
  py::dict exceptions = text_table({
      {"botocore.exceptions.AliasConflictParameterError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.ApiVersionNotFoundError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.BaseEndpointResolverError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.CapacityNotAvailableError", "ProviderRateLimitError"},
      {"botocore.exceptions.ConfigNotFound", "ProviderInvalidArgsError"},
      {"botocore.exceptions.ConfigParseError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.ConnectionClosedError", "ProviderInternalError"},
      {"botocore.exceptions.ConnectionError", "ProviderInternalError"},
      {"botocore.exceptions.ConnectTimeoutError", "APITimeoutError"},
      {"botocore.exceptions.CredentialRetrievalError", "ProviderAuthError"},
      {"botocore.exceptions.DataNotFoundError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.EndpointConnectionError", "ProviderInternalError"},
      {"botocore.exceptions.EndpointProviderError", "ProviderInternalError"},
      {"botocore.exceptions.EndpointResolutionError", "ProviderInternalError"},
      {"botocore.exceptions.EndpointVariantError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.InvalidChecksumConfigError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.InvalidConfigError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.InvalidDefaultsMode", "ProviderInvalidArgsError"},
      {"botocore.exceptions.InvalidDNSNameError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.InvalidEndpointConfigurationError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.InvalidEndpointDiscoveryConfigurationError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.InvalidHostLabelError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.InvalidIMDSEndpointError", "ProviderInternalError"},
      {"botocore.exceptions.InvalidIMDSEndpointModeError", "ProviderInternalError"},
      {"botocore.exceptions.InvalidMaxRetryAttemptsError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.InvalidProxiesConfigError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.InvalidRegionError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.InvalidRetryConfigurationError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.InvalidRetryModeError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.InvalidS3AddressingStyleError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.InvalidS3UsEast1RegionalEndpointConfigError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.InvalidSTSRegionalEndpointsConfigError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.MetadataRetrievalError", "ProviderInternalError"},
      {"botocore.exceptions.MissingParametersError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.MissingServiceIdError", "ProviderInternalError"},
      {"botocore.exceptions.NoAuthTokenError", "ProviderAuthError"},
      {"botocore.exceptions.NoCredentialsError", "ProviderAuthError"},
      {"botocore.exceptions.NoRegionError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.ParamValidationError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.PartialCredentialsError", "ProviderAuthError"},
      {"botocore.exceptions.ProfileNotFound", "ProviderInvalidArgsError"},
      {"botocore.exceptions.ProxyConnectionError", "ProviderInternalError"},
      {"botocore.exceptions.RangeError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.ReadTimeoutError", "APITimeoutError"},
      {"botocore.exceptions.ResponseStreamingError", "ProviderInternalError"},
      {"botocore.exceptions.SSLError", "ProviderInternalError"},
      {"botocore.exceptions.SSOError", "ProviderAuthError"},
      {"botocore.exceptions.SSOTokenLoadError", "ProviderAuthError"},
      {"botocore.exceptions.StubAssertionError", "ProviderInternalError"},
      {"botocore.exceptions.StubResponseError", "ProviderInternalError"},
      {"botocore.exceptions.TokenRetrievalError", "ProviderAuthError"},
      {"botocore.exceptions.UndefinedModelAttributeError", "ProviderInternalError"},
      {"botocore.exceptions.UnauthorizedSSOTokenError", "ProviderAuthError"},
      {"botocore.exceptions.UnknownCredentialError", "ProviderAuthError"},
      {"botocore.exceptions.UnknownEndpointError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.UnknownEndpointResolutionBuiltInName", "ProviderInternalError"},
      {"botocore.exceptions.UnknownFIPSEndpointError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.UnknownKeyError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.UnknownParameterError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.UnknownRegionError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.UnknownServiceError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.UnknownServiceStyle", "ProviderInvalidArgsError"},
      {"botocore.exceptions.UnStubbedResponseError", "ProviderInternalError"},
      {"botocore.exceptions.UnsupportedServiceProtocolsError", "ProviderInternalError"},
      {"botocore.exceptions.ValidationError", "ProviderInvalidArgsError"},
      {"botocore.exceptions.WaiterConfigError", "ProviderInternalError"},
      {"botocore.exceptions.WaiterError", "ProviderInternalError"},
  });
  m.add("BEDROCK_EXCEPTION_MAPPING", exceptions);

  // Tried in listed order, from the message start and ignoring case. The first catches validation
  // text such as "expected maxLength: 50000, actual: 61234"; its named groups are never read,
  // since the pattern itself is the stage's value. The second is broad: input, request or prompt
  // followed later by "too long", "too large" or "exceed" plus whitespace. The third accepts both
  // "model identifier is invalid" and "invalid model identifier" forms.
  py::dict patterns = text_table({
      {R"re(.*(expected\s+maxLength:\s*(?P<expected>\d+),\s*actual:\s*(?P<actual>\d+)).*)re", "ContextOverflowError"},
      {R"re(.*((input|request|prompt).*(too\s+(long|large)|exceed(s|ed)?\s+)).*)re", "ContextOverflowError"},
      {R"re(.*(?:\bmodel(?:\s+identifier)?(?:\s+'[^']+')?\s+is\s+invalid\b|\binvalid\s+model(?:\s+identifier)?\b).*)re",
       "ModelNotFoundError"},
  });
  m.add("BEDROCK_MESSAGE_PATTERN_MAPPING", patterns);

  // The inherited response-detail hook returns None and the table is empty, so that stage never
  // resolves here.
  tk::ClassBuilder b(m, "BedrockExtractionStrategy", {base_strategy()});
  b.doc(
      "Classifies failures of AWS SDK calls to Bedrock: message patterns, the HTTP status recorded in the\n"
      "response metadata (its own seven-row table: 404 is an invalid argument and 503 an internal error),\n"
      "then the SDK's exception names.");
  b.attr("exception_mapping", copy_table(exceptions));
  b.attr("message_pattern_mapping", copy_table(patterns));
  // Unlike the base table, 404 means invalid arguments rather than a missing model and 503 an
  // internal error rather than overload; 402, 422 and 529 are absent, so those statuses fall
  // through to the class-name stage.
  b.attr("status_code_mapping", status_table({
                                    {400, "ProviderInvalidArgsError"},
                                    {401, "ProviderAuthError"},
                                    {403, "ProviderAuthError"},
                                    {404, "ProviderInvalidArgsError"},
                                    {429, "ProviderRateLimitError"},
                                    {500, "ProviderInternalError"},
                                    {503, "ProviderInternalError"},
                                }));
  b.method("_extract_status_code", "(self, error)", extract_status_code,
           "`error.response[\"ResponseMetadata\"][\"HTTPStatusCode\"]` unchanged, or None (also when the\n"
           "response or its metadata is not a keyed table).");
  m.add("BedrockExtractionStrategy", b.build());
}
